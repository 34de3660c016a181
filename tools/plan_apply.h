// Putting a whole network of devices on their planned addresses (`set-ip --plan`): one
// search, a decision per planned device, then one write at a time, each awaited, and an
// optional second search that checks what the devices now report. The plan has been read
// and checked before (address_plan.h); nothing here changes it.
//
// No two devices may ever hold one address, not at the end and not on the way there.
// Every device found ends on an address worked out before anything is written: a written
// device on its planned ip, any other on what it holds now (the ip it reports and the
// address it answers from). Two devices that would end on one address are a conflict, and
// neither is written. The writes go in an order where none moves onto an address another
// device still holds: a device waits for the devices that hold its planned ip to move
// away first, and is skipped when one of them could not. Devices that wait for each other
// (a swap, a rotation) are not written: one of them needs a free address in between.
#pragma once

#include "address_plan.h"

#include "gx.h"

#include <cstdint>
#include <string>
#include <vector>

class Discovery;

// What became of one planned device. The words are the report's.
enum class PlanResult {
    Written,         // "written": the device answered the write with success
    WouldWrite,      // "would write": --dry-run, the device would get new settings
    Unchanged,       // "unchanged": it already has its planned settings, so it was left alone
    NotFound,        // "not found": no device answered the search with its serial number
    DuplicateSerial, // "duplicate serial": more than one device answered with it
    Refused,         // "refused with status N": the device answered the write with an error
    NoAnswer,        // "no answer": no answer to the write within the wait
    Conflict,        // "conflict": another device would end on the address it would end on
    NotConfirmed,    // "not confirmed": written, but the second search shows other settings
                     // or does not find it
    NotWritten,      // "not written": its settings merged with the device's are wrong (`fault`)
    Cycle,           // "cycle": it and others each wait for an address another of them holds
    Skipped,         // "skipped": a device that holds its planned ip was not moved away
};

struct PlanOutcome {
    PlannedDevice plan;
    PlanResult result = PlanResult::NotFound;
    int found = 0;               // how many devices answered with its serial number
    uint32_t address = 0;        // the sender of its answer, when found once
    gx_param old_param{};        // what it reported, when found once
    gx_param new_param{};        // old_param with the plan's fields; the plan's fields alone when not found
    int status = 0;              // Refused: the write answer's status
    uint32_t other = 0;          // Conflict, Skipped: the serial number of the other device
    uint32_t other_address = 0;  // Conflict: the address both would end on; Skipped: its
                                 // planned ip, which the other device still holds
    bool other_planned = false;  // Conflict: whether the other device is in the plan
    std::vector<uint32_t> cycle; // Cycle: the serial numbers of the others, in plan order
    std::string fault;           // NotWritten: what is wrong, "; " between two faults
};

struct PlanOptions {
    int wait_ms = 1500; // the search, each write answer, and the second search
    bool dry_run = false;
    bool verify = false;
};

// Runs the plan through `engine` (open and joined), in the running application's event
// loop, and returns one outcome per planned device in the plan's order.
std::vector<PlanOutcome> apply_address_plan(Discovery &engine, const AddressPlan &plan,
                                            const PlanOptions &options);

// Whether the device ended on its plan (written, unchanged, or would be written).
bool on_plan(const PlanOutcome &outcome);

// One line: "sn 7: ip 10.0.0.5 -> 10.0.1.5, gateway 10.0.0.1 -> 10.0.1.1: written".
std::string plan_report_line(const PlanOutcome &outcome);
// The same as one JSON array, an object per device.
std::string plan_report_json(const std::vector<PlanOutcome> &outcomes);
