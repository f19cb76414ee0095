// Holding off the system's automatic sleep while a run works.
#pragma once

// standard library
#include <string>

namespace brisora::platform {

/// true asks the system not to fall asleep on its own (a sleep the user asks for still
/// happens, and the display may still turn off); false withdraws the request. Requests nest:
/// the hold ends with the last false. Any thread; never throws. Where the system offers no
/// way, logs at the debug level "SetThreadExecutionState unavailable" with the reason.
void keep_awake(bool on);

/// True while a hold is in force (tests).
bool _keep_awake_held();
/// Which service holds it: "portal", "power", "logind", or empty (tests).
std::string _keep_awake_way();

/// Tests: talk to the bus at this address instead of the session and the system bus; empty
/// restores them.
void _set_keep_awake_bus(const std::string& address);

}  // namespace brisora::platform
