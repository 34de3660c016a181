#include "plan_apply.h"

#include "deviceparam.h"
#include "discovery.h"
#include "network_options.h"

#include <QEventLoop>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <algorithm>
#include <array>
#include <functional>
#include <map>
#include <queue>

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

Ipv4Settings settings_of(const gx_param &p) { return {p.ip, p.netmask, p.gateway, p.dns}; }

// Decides each planned device from the search alone: not found, found twice, settings
// that are wrong once merged with the device's, unchanged, or a write to make. Conflicts
// and the order of the writes are decided next, over every device found.
std::vector<PlanOutcome> decide(const AddressPlan &plan, const std::map<uint32_t, std::vector<Answer>> &seen)
{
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
        if (o.found == 0) {
            o.result = PlanResult::NotFound;
        } else if (o.found > 1) {
            o.result = PlanResult::DuplicateSerial;
        } else if (same_settings(o.old_param, o.new_param)) {
            o.result = PlanResult::Unchanged;
        } else {
            // The row was checked alone; the device's own values may still not fit it.
            for (const SettingsFault &f : settings_faults(settings_of(o.new_param), settings_of(o.old_param)))
                o.fault += (o.fault.empty() ? "" : "; ") + std::string(settings_field_name(f.field)) + " " +
                           ipv4_string(f.value) + " " + f.why;
            o.result = o.fault.empty() ? PlanResult::WouldWrite : PlanResult::NotWritten;
        }
        outcomes.push_back(o);
    }
    return outcomes;
}

// A device as the search found it: a serial number answered from two addresses is two.
struct Found {
    uint32_t sn = 0;
    bool planned = false;
    int outcome = -1;                // its outcome, when it is the one device of a planned serial
    std::array<uint32_t, 2> holds{}; // the ip it reports and the address it answers from (0: none)
};

std::vector<Found> found_devices(const std::map<uint32_t, std::vector<Answer>> &seen,
                                 const std::vector<PlanOutcome> &outcomes)
{
    std::map<uint32_t, int> planned; // serial number -> outcome
    for (size_t i = 0; i < outcomes.size(); ++i)
        planned.emplace(outcomes[i].plan.sn, int(i));
    std::vector<Found> found;
    for (const auto &[sn, answers] : seen) {
        const auto plan = planned.find(sn);
        for (const Answer &a : answers) {
            Found f;
            f.sn = sn;
            f.planned = plan != planned.end();
            f.outcome = f.planned && answers.size() == 1 ? plan->second : -1;
            // 0.0.0.0 is no address: a device that lost its settings holds none.
            f.holds = {a.param.ip, a.from != a.param.ip ? a.from : 0};
            found.push_back(f);
        }
    }
    return found;
}

using AddressIndex = std::multimap<uint32_t, size_t>; // address -> index into the found devices

bool will_write(const Found &f, const std::vector<PlanOutcome> &outcomes)
{
    return f.outcome >= 0 && outcomes[size_t(f.outcome)].result == PlanResult::WouldWrite;
}

// Marks as conflicts the planned devices (unchanged, or to be written) that would end on
// an address another device ends on: a written one on its planned ip, any other on the
// addresses it holds. Both of two planned devices are marked, each naming the other.
void mark_conflicts(std::vector<PlanOutcome> &outcomes, const std::vector<Found> &found)
{
    const auto ends = [&](const Found &f) {
        return will_write(f, outcomes) ? std::array<uint32_t, 2>{outcomes[size_t(f.outcome)].new_param.ip, 0}
                                       : f.holds;
    };
    AddressIndex enders;
    for (size_t i = 0; i < found.size(); ++i)
        for (const uint32_t address : ends(found[i]))
            if (address != 0)
                enders.emplace(address, i);
    struct Clash {
        size_t outcome, other;
        uint32_t address;
    };
    std::vector<Clash> clashes; // found first, marked after: a mark changes where a device ends
    for (size_t i = 0; i < found.size(); ++i) {
        const Found &f = found[i];
        if (f.outcome < 0)
            continue;
        const PlanResult r = outcomes[size_t(f.outcome)].result;
        if (r != PlanResult::WouldWrite && r != PlanResult::Unchanged)
            continue;
        bool clashed = false;
        for (const uint32_t address : ends(f)) {
            const auto [first, last] = enders.equal_range(address);
            for (auto e = first; address != 0 && e != last && !clashed; ++e) {
                if (e->second != i) {
                    clashes.push_back({size_t(f.outcome), e->second, address});
                    clashed = true;
                }
            }
        }
    }
    for (const Clash &c : clashes) {
        PlanOutcome &o = outcomes[c.outcome];
        o.result = PlanResult::Conflict;
        o.other = found[c.other].sn;
        o.other_planned = found[c.other].planned;
        o.other_address = c.address;
    }
}

// The devices that wait for one another in rings (`waits_for`: for each outcome, the
// outcomes holding its planned ip): the strongly connected sets of more than one, by
// Tarjan's algorithm without recursion, since a plan may chain thousands of devices.
std::vector<std::vector<size_t>> rings(const std::vector<std::vector<size_t>> &waits_for)
{
    const size_t n = waits_for.size();
    constexpr size_t unseen = SIZE_MAX;
    std::vector<size_t> index(n, unseen), low(n, 0);
    std::vector<bool> on_stack(n, false);
    std::vector<size_t> stack;
    std::vector<std::pair<size_t, size_t>> calls; // a vertex and its next edge
    std::vector<std::vector<size_t>> found;
    size_t counter = 0;
    const auto visit = [&](size_t v) {
        index[v] = low[v] = counter++;
        stack.push_back(v);
        on_stack[v] = true;
        calls.emplace_back(v, 0);
    };
    for (size_t start = 0; start < n; ++start) {
        if (index[start] != unseen || waits_for[start].empty())
            continue;
        visit(start);
        while (!calls.empty()) {
            const size_t v = calls.back().first;
            const size_t edge = calls.back().second;
            if (edge < waits_for[v].size()) {
                ++calls.back().second;
                const size_t w = waits_for[v][edge];
                if (index[w] == unseen)
                    visit(w);
                else if (on_stack[w])
                    low[v] = std::min(low[v], index[w]);
                continue;
            }
            calls.pop_back();
            if (!calls.empty())
                low[calls.back().first] = std::min(low[calls.back().first], low[v]);
            if (low[v] != index[v])
                continue;
            std::vector<size_t> ring;
            size_t w;
            do {
                w = stack.back();
                stack.pop_back();
                on_stack[w] = false;
                ring.push_back(w);
            } while (w != v);
            if (ring.size() > 1) {
                std::sort(ring.begin(), ring.end());
                found.push_back(std::move(ring));
            }
        }
    }
    return found;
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
    case PlanResult::NotWritten: return "not written";
    case PlanResult::Cycle: return "cycle";
    case PlanResult::Skipped: return "skipped";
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
        return "conflict (device " + std::to_string(o.other) +
               (o.other_planned ? ", in the plan, would also end on " : ", outside the plan, uses ") +
               ipv4_string(o.other_address) + ")";
    case PlanResult::NotConfirmed:
        return "not confirmed (the second search shows other settings or no answer)";
    case PlanResult::NotWritten: return "not written: " + o.fault;
    case PlanResult::Cycle: {
        // A rotation of a whole hall would name every device on every line.
        constexpr size_t kNamed = 3;
        const size_t named = std::min(o.cycle.size(), kNamed);
        std::string others;
        for (size_t i = 0; i < named; ++i)
            others += std::string(i == 0                    ? ""
                                  : i + 1 == o.cycle.size() ? " and "
                                                            : ", ") +
                      "sn " + std::to_string(o.cycle[i]);
        if (o.cycle.size() > named)
            others += " and " + std::to_string(o.cycle.size() - named) + " more";
        return "cycle with " + others +
               ": each waits for an address another holds; one of them needs a free address in between";
    }
    case PlanResult::Skipped:
        return "skipped: address " + ipv4_string(o.other_address) + " is still held by sn " +
               std::to_string(o.other);
    default: return result_word(o.result);
    }
}

} // namespace

std::vector<PlanOutcome> apply_address_plan(Discovery &engine, const AddressPlan &plan,
                                            const PlanOptions &options)
{
    const std::map<uint32_t, std::vector<Answer>> seen = search(engine, options.wait_ms);
    std::vector<PlanOutcome> outcomes = decide(plan, seen);
    const std::vector<Found> found = found_devices(seen, outcomes);
    mark_conflicts(outcomes, found);

    // Who holds each address now, and who waits for whom: a device to be written waits
    // for every other device to be written that holds its planned ip. No device that
    // stays where it is holds one (that is a conflict), except one that was to be written
    // and is a conflict itself; the device waiting for it is skipped.
    AddressIndex holders;
    for (size_t i = 0; i < found.size(); ++i)
        for (const uint32_t address : found[i].holds)
            if (address != 0)
                holders.emplace(address, i);
    const auto blocking = [&](size_t o) {
        std::vector<size_t> out; // indices into the found devices
        const auto [first, last] = holders.equal_range(outcomes[o].new_param.ip);
        for (auto h = first; h != last; ++h)
            if (found[h->second].outcome != int(o))
                out.push_back(h->second);
        return out;
    };
    std::vector<std::vector<size_t>> waits_for(outcomes.size()), waited_by(outcomes.size());
    for (size_t o = 0; o < outcomes.size(); ++o) {
        if (outcomes[o].result != PlanResult::WouldWrite)
            continue;
        for (const size_t h : blocking(o)) {
            if (!will_write(found[h], outcomes))
                continue;
            waits_for[o].push_back(size_t(found[h].outcome));
            waited_by[size_t(found[h].outcome)].push_back(o);
        }
    }
    for (const std::vector<size_t> &ring : rings(waits_for)) {
        for (const size_t o : ring) {
            outcomes[o].result = PlanResult::Cycle;
            for (const size_t other : ring)
                if (other != o)
                    outcomes[o].cycle.push_back(outcomes[other].plan.sn);
        }
    }

    // The writes, each once every device it waits for has had its turn; of those ready,
    // the one first in the plan. What counts as moved away: written, or with --dry-run
    // one that would be.
    const PlanResult moved = options.dry_run ? PlanResult::WouldWrite : PlanResult::Written;
    std::vector<size_t> pending(outcomes.size(), 0);
    std::priority_queue<size_t, std::vector<size_t>, std::greater<size_t>> ready;
    for (size_t o = 0; o < outcomes.size(); ++o) {
        if (outcomes[o].result != PlanResult::WouldWrite)
            continue;
        for (const size_t w : waits_for[o])
            pending[o] += outcomes[w].result == PlanResult::WouldWrite ? 1 : 0;
        if (pending[o] == 0)
            ready.push(o);
    }
    std::vector<PlanOutcome *> written;
    while (!ready.empty()) {
        const size_t o = ready.top();
        ready.pop();
        PlanOutcome &outcome = outcomes[o];
        for (const size_t h : blocking(o)) {
            if (found[h].outcome >= 0 && outcomes[size_t(found[h].outcome)].result == moved)
                continue;
            outcome.result = PlanResult::Skipped;
            outcome.other = found[h].sn;
            outcome.other_address = outcome.new_param.ip;
            break;
        }
        if (outcome.result == PlanResult::WouldWrite && !options.dry_run) {
            write_one(engine, outcome, options.wait_ms);
            if (outcome.result == PlanResult::Written)
                written.push_back(&outcome);
        }
        for (const size_t w : waited_by[o])
            if (outcomes[w].result == PlanResult::WouldWrite && --pending[w] == 0)
                ready.push(w);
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
            object["conflict_sn"] = double(o.other);
        if (o.result == PlanResult::Skipped)
            object["held_by_sn"] = double(o.other);
        array.append(object);
    }
    return QJsonDocument(array).toJson(QJsonDocument::Indented).toStdString();
}
