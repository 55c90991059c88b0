// SPDX-License-Identifier: MIT
// CreateEventA and CloseHandle on events: the fixed pool of handles.hpp.
#include "platform/posix/errors.hpp"
#include "platform/posix/handles.hpp"
#include "platform/posix/transfers.hpp"

namespace vakor::posix {

using namespace sys;

BOOL close_event(HANDLE handle) {
    if (!is_own_event(handle)) return fail(ERROR_INVALID_HANDLE);
    EventSlot* slot = find_event(handle);
    if (slot->kind != Kind::None) {
        // Dropped unfinished (the library never does this): release the port; the
        // caller's OVERLAPPED may be gone already, so it is not written.
        slot->owner.store(nullptr, std::memory_order_relaxed);
        slot->port_handle.store(0, std::memory_order_relaxed);
        slot->kind = Kind::None;
        Port* port = slot->port;
        slot->port = nullptr;
        release_port(port);
    }
    free_event(slot);
    return 1;
}

}  // namespace vakor::posix

namespace vakor::sys {

// The events the library uses: manual reset, unnamed. Signalled only by the transfer
// they are given to (there is no SetEvent); a transfer's start resets the event.
HANDLE CreateEventA(LPSECURITY_ATTRIBUTES, BOOL manual_reset, BOOL initial_state, LPCSTR name) {
    if (!manual_reset || name != nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    HANDLE handle = posix::new_event();
    if (handle != nullptr) posix::find_event(handle)->signalled = initial_state != 0;
    return handle;
}

}  // namespace vakor::sys
