// SPDX-License-Identifier: MIT
// Overlapped transfers, as far as the rest of the layer needs to see them.
#pragma once

#include "platform/platform.hpp"

namespace vakor::posix {

// CloseHandle on an event: a transfer still pending on it is dropped (it releases its
// port; its OVERLAPPED, which may be gone, is not touched) and the slot goes back to the pool.
sys::BOOL close_event(sys::HANDLE handle);

// ReadFile on a port handle of this layer, ended also as soon as the bytes read are a whole
// reply by its length field (common/reply_length.hpp): the reply read of a mapped serial
// port with reply=length. Bytes that come in the same read as the reply's last one count,
// as they do for any read; the timing is the port's COMMTIMEOUTS, as for ReadFile.
sys::BOOL read_reply(sys::HANDLE handle, void* buffer, sys::DWORD count, sys::DWORD* done,
                     sys::OVERLAPPED* overlapped);

}  // namespace vakor::posix
