// Overlapped transfers, as far as the rest of the layer needs to see them.
#pragma once

#include "platform/platform.hpp"

namespace vakor::posix {

// CloseHandle on an event: a transfer still pending on it is dropped (it releases its
// port; its OVERLAPPED, which may be gone, is not touched) and the slot goes back to the pool.
sys::BOOL close_event(sys::HANDLE handle);

}  // namespace vakor::posix
