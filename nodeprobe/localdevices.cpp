/*
 * Lists the local devices once, at construction, and reads or writes a parameter block by opening
 * the named device for just that one call. The library stays initialised for the object's
 * lifetime.
 */
#include "localdevices.h"

#include "../gxlib/src/trace.h" // the library's trace hook, for programs that build it in

namespace {

LocalDevices::Outcome exchange(int kind, const QByteArray &name, const std::function<int(int handle)> &call)
{
    LocalDevices::Outcome out;
    const int handle = gx_open(kind, name.constData());
    if (handle < 0)
        return out;
    // Set apart from `result`, so a failed open can be told from a failed call.
    out.opened = true;
    out.result = call(handle);
    gx_close(handle);
    return out;
}

} // namespace

LocalDevices::LocalDevices(std::function<void(const QString &line)> on_trace)
    : m_on_trace(std::move(on_trace))
{
    if (m_on_trace) {
        // The handler keeps a pointer to m_on_trace, so this object must stay in place while it is
        // set.
        gx::set_trace_handler(
            [](const char *line, void *context) {
                (*static_cast<std::function<void(const QString &)> *>(context))(QString::fromLocal8Bit(line));
            },
            &m_on_trace);
    }
    gx_init();
    gx_dev list[GX_MAX_LIST + 1] = {};
    // A negative return becomes 0 and gives an empty list.
    const int listed = qBound(0, gx_dev_list(list), GX_MAX_LIST);
    m_devices = QVector<gx_dev>(list, list + listed);
}

LocalDevices::~LocalDevices()
{
    // Shut down before the handler is removed, so lines traced meanwhile still reach it.
    gx_deinit();
    if (m_on_trace)
        gx::set_trace_handler(nullptr, nullptr);
}

LocalDevices::Outcome LocalDevices::read_param(int kind, const QByteArray &name, gx_param *param) const
{
    return exchange(kind, name, [param](int handle) { return gx_r_param(handle, param); });
}

LocalDevices::Outcome LocalDevices::write_param(int kind, const QByteArray &name, const gx_param &param) const
{
    return exchange(kind, name, [&param](int handle) { return gx_w_param(handle, &param); });
}
