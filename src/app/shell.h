// Constants the parts of the main window share: item states, screen modes, the photo step,
// the crash-guard keys and the limits of the photo list and export run (the result display's
// limits live with the result cache, app/results.h).
#pragma once

// standard library
#include <map>
#include <mutex>
#include <string>

namespace brisora::shell {

// ---- item states: the state field of an item's status record ---------------

/// Part of the run under way, not started yet (fraction 0, empty detail).
inline constexpr const char* WAIT = "wait";
/// The export works on the item now.
inline constexpr const char* WORK = "work";
/// The result was written; the detail is the path of the file written.
inline constexpr const char* DONE = "done";
/// The item failed; the detail is the reason shown to the user.
inline constexpr const char* ERROR = "error";
/// The item's job had nothing to run; the detail is the reason.
inline constexpr const char* SKIPPED = "skipped";
/// Not a state: what the export reports for the item under way when the user stops the run.
inline constexpr const char* STOPPED = "stopped";

// ---- screen modes: the window is always in exactly one ----------------------

inline constexpr const char* MODE_EMPTY = "empty";
inline constexpr const char* MODE_CHOOSE = "choose";
inline constexpr const char* MODE_WORK = "work";
inline constexpr const char* MODE_DONE = "done";

/// The step a photo reports when its enhancement proper begins (after any restoration steps).
inline constexpr const char* STEP_ENHANCE = "enhance";

// ---- settings keys of the graphics-card crash guard -------------------------

/// Present while the engine probe works on the graphics card.
inline constexpr const char* _GPU_PROBE_PENDING = "engine/gpu_probe_pending";
/// Present while an export run or a video time estimate works on the graphics card.
inline constexpr const char* _GPU_RUN_PENDING = "engine/gpu_run_pending";

// ---- limits ------------------------------------------------------------------

/// A run shorter than this ends without the taskbar alert and the tray message.
inline constexpr int NOTIFY_AFTER_S = 20;
/// An accepted crop or rotation stores its framed preview within this square as the thumbnail source.
inline constexpr int _EDITED_THUMB_SOURCE = 800;

// ---- module-wide state --------------------------------------------------------

/// Pieces of graphics-card work under way, per crash-guard key. Only `_note_gpu_work`
/// touches it, under `_gpu_work_lock`; any thread may call that.
inline std::map<std::string, int> _gpu_work;
inline std::mutex _gpu_work_lock;

}  // namespace brisora::shell
