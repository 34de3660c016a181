#include "plan_apply.h"

#include "deviceparam.h"
#include "discovery.h"
#include "network_options.h"

#include <QEventLoop>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <map>
#include <set>

namespace {

struct Answer {
    uint32_t from = 0;
    gx_param param{};
};

// Every answer to one search, for the whole wait (a second device with the same serial
// number may answer last), by serial number. `until`, when given, may end the wait early.
std::map<uint32_t, std::vector<Answer>>
search(Discovery &engine, int wait_ms,
       const std::function<bool(const std::map<uint32_t, std::vector<Answer>> &)> &until = {})
{
    std::map<uint32_t, std::vector<Answer>> seen;
    QEventLoop loop;
    const QMetaObject::Connection c =
        QObject::connect(&engine, &Discovery::device_seen, &loop,
                         [&](quint64, quint32 from, const gx_param &param, bool, bool) {
                             std::vector<Answer> &answers = seen[param.sn];
                             auto same = std::find_if(answers.begin(), answers.end(),
                                                      [&](const Answer &a) { return a.from == from; });
                             if (same != answers.end())
                                 same->param = param; // a repeated answer refreshes, as in the window
                             else
                                 answers.push_back({from, param});
                             if (until && until(seen))
                                 loop.quit();
                         });
    engine.search();
    run_for(loop, wait_ms);
    QObject::disconnect(c);
    return seen;
}

bool same_settings(const gx_param &a, const gx_param &b)
{
    return a.ip == b.ip && a.netmask == b.netmask && a.gateway == b.gateway && a.dns == b.dns;
}

void apply_fields(const PlannedDevice &plan, gx_param &param)
{
    if (plan.ip)
        param.ip = *plan.ip;
    if (plan.netmask)
        param.netmask = *plan.netmask;
    if (plan.gateway)
        param.gateway = *plan.gateway;
    if (plan.dns)
        param.dns = *plan.dns;
}

// Decides each planned device from the search, before anything is written.
std::vector<PlanOutcome> decide(const AddressPlan &plan, const std::map<uint32_t, std::vector<Answer>> &seen)
{
    std::set<uint32_t> planned;
    for (const PlannedDevice &d : plan.devices)
        planned.insert(d.sn);
    // The addresses devices outside the plan use: the one they report and the one they
    // answer from (a device that lost its settings may answer from another).
    std::map<uint32_t, uint32_t> foreign; // address -> serial number
    for (const auto &[sn, answers] : seen) {
        if (planned.count(sn))
            continue;
        for (const Answer &a : answers) {
            foreign.emplace(a.param.ip, sn);
            foreign.emplace(a.from, sn);
        }
    }
    std::vector<PlanOutcome> outcomes;
    for (const PlannedDevice &d : plan.devices) {
        PlanOutcome o;
        o.plan = d;
        const auto it = seen.find(d.sn);
        o.found = it == seen.end() ? 0 : int(it->second.size());
        if (o.found == 1) {
            o.address = it->second.front().from;
            o.old_param = it->second.front().param;
            o.new_param = o.old_param;
        } else {
            o.new_param.sn = d.sn;
        }
        apply_fields(d, o.new_param);
        const auto clash = foreign.find(o.new_param.ip);
        if (o.found == 0)
            o.result = PlanResult::NotFound;
        else if (o.found > 1)
            o.result = PlanResult::DuplicateSerial;
        else if (clash != foreign.end()) {
            o.result = PlanResult::Conflict;
            o.conflict = clash->second;
        } else if (same_settings(o.old_param, o.new_param))
            o.result = PlanResult::Unchanged;
        else
            o.result = PlanResult::WouldWrite;
        outcomes.push_back(o);
    }
    return outcomes;
}

// Sends the write and waits for its answer, from the old address or, the device having
// taken its settings at once, from the new one.
void write_one(Discovery &engine, PlanOutcome &o, int wait_ms)
{
    QEventLoop loop;
    bool answered = false;
    const QMetaObject::Connection c =
        QObject::connect(&engine, &Discovery::write_done, &loop, [&](quint32 from, int status, bool) {
            if (answered || (from != o.address && from != o.new_param.ip))
                return;
            answered = true;
            o.status = status;
            loop.quit();
        });
    engine.write(o.new_param);
    run_for(loop, wait_ms);
    QObject::disconnect(c);
    if (!answered)
        o.result = PlanResult::NoAnswer;
    else
        o.result = o.status == 0 ? PlanResult::Written : PlanResult::Refused;
}

QString dotted(uint32_t address) { return ipv4_text(address); }

QJsonValue settings_json(const gx_param &p)
{
    return QJsonObject{{"ip", dotted(p.ip)},
                       {"netmask", dotted(p.netmask)},
                       {"gateway", dotted(p.gateway)},
                       {"dns", dotted(p.dns)}};
}

const char *result_word(PlanResult result)
{
    switch (result) {
    case PlanResult::Written: return "written";
    case PlanResult::WouldWrite: return "would write";
    case PlanResult::Unchanged: return "unchanged";
    case PlanResult::NotFound: return "not found";
    case PlanResult::DuplicateSerial: return "duplicate serial";
    case PlanResult::Refused: return "refused";
    case PlanResult::NoAnswer: return "no answer";
    case PlanResult::Conflict: return "conflict";
    case PlanResult::NotConfirmed: return "not confirmed";
    }
    return "?";
}

std::string result_text(const PlanOutcome &o)
{
    switch (o.result) {
    case PlanResult::Refused: return "refused with status " + std::to_string(o.status);
    case PlanResult::DuplicateSerial:
        return "duplicate serial (" + std::to_string(o.found) + " devices answer with it)";
    case PlanResult::Conflict:
        return "conflict (device " + std::to_string(o.conflict) + ", outside the plan, uses " +
               ipv4_string(o.new_param.ip) + ")";
    case PlanResult::NotConfirmed:
        return "not confirmed (the second search shows other settings or no answer)";
    default: return result_word(o.result);
    }
}

} // namespace

std::vector<PlanOutcome> apply_address_plan(Discovery &engine, const AddressPlan &plan,
                                            const PlanOptions &options)
{
    std::vector<PlanOutcome> outcomes = decide(plan, search(engine, options.wait_ms));
    if (options.dry_run)
        return outcomes;
    std::vector<PlanOutcome *> written;
    for (PlanOutcome &o : outcomes) {
        if (o.result != PlanResult::WouldWrite)
            continue;
        write_one(engine, o, options.wait_ms);
        if (o.result == PlanResult::Written)
            written.push_back(&o);
    }
    if (!options.verify || written.empty())
        return outcomes;
    // Done as soon as every written device has answered with its planned settings; a
    // device that does not is given the whole wait.
    const auto all_on_plan = [&](const std::map<uint32_t, std::vector<Answer>> &seen) {
        for (const PlanOutcome *o : written) {
            const auto it = seen.find(o->plan.sn);
            if (it == seen.end() || it->second.size() != 1 ||
                !same_settings(it->second.front().param, o->new_param))
                return false;
        }
        return true;
    };
    const std::map<uint32_t, std::vector<Answer>> again = search(engine, options.wait_ms, all_on_plan);
    for (PlanOutcome *o : written) {
        const auto it = again.find(o->plan.sn);
        if (it == again.end() || it->second.size() != 1 ||
            !same_settings(it->second.front().param, o->new_param))
            o->result = PlanResult::NotConfirmed;
    }
    return outcomes;
}

bool on_plan(const PlanOutcome &o)
{
    return o.result == PlanResult::Written || o.result == PlanResult::Unchanged ||
           o.result == PlanResult::WouldWrite;
}

std::string plan_report_line(const PlanOutcome &o)
{
    std::string line = "sn " + std::to_string(o.plan.sn) + ": ";
    const std::pair<const char *, std::pair<uint32_t, uint32_t>> fields[] = {
        {"ip", {o.old_param.ip, o.new_param.ip}},
        {"netmask", {o.old_param.netmask, o.new_param.netmask}},
        {"gateway", {o.old_param.gateway, o.new_param.gateway}},
        {"dns", {o.old_param.dns, o.new_param.dns}},
    };
    const std::optional<uint32_t> planned[] = {o.plan.ip, o.plan.netmask, o.plan.gateway, o.plan.dns};
    std::string changes;
    for (size_t i = 0; i < 4; ++i) {
        const auto &[name, values] = fields[i];
        std::string change;
        if (o.found != 1) {
            // Its settings are not known: only what the plan gives.
            if (planned[i])
                change = std::string(name) + " ? -> " + ipv4_string(values.second);
        } else if (values.first != values.second) {
            change =
                std::string(name) + " " + ipv4_string(values.first) + " -> " + ipv4_string(values.second);
        }
        if (!change.empty())
            changes += (changes.empty() ? "" : ", ") + change;
    }
    if (changes.empty())
        changes = "ip " + ipv4_string(o.old_param.ip) + " as planned";
    return line + changes + ": " + result_text(o);
}

std::string plan_report_json(const std::vector<PlanOutcome> &outcomes)
{
    QJsonArray array;
    for (const PlanOutcome &o : outcomes) {
        QJsonObject object{{"sn", double(o.plan.sn)},
                           {"line", o.plan.line},
                           {"result", QString::fromLatin1(result_word(o.result))},
                           {"text", QString::fromStdString(plan_report_line(o))},
                           {"found", o.found}};
        object["address"] = o.found == 1 ? QJsonValue(dotted(o.address)) : QJsonValue();
        object["old"] = o.found == 1 ? settings_json(o.old_param) : QJsonValue();
        QJsonObject planned;
        if (o.plan.ip)
            planned["ip"] = dotted(*o.plan.ip);
        if (o.plan.netmask)
            planned["netmask"] = dotted(*o.plan.netmask);
        if (o.plan.gateway)
            planned["gateway"] = dotted(*o.plan.gateway);
        if (o.plan.dns)
            planned["dns"] = dotted(*o.plan.dns);
        object["new"] = o.found == 1 ? settings_json(o.new_param) : QJsonValue(planned);
        if (o.result == PlanResult::Refused)
            object["status"] = o.status;
        if (o.result == PlanResult::Conflict)
            object["conflict_sn"] = double(o.conflict);
        array.append(object);
    }
    return QJsonDocument(array).toJson(QJsonDocument::Indented).toStdString();
}
