// SPDX-License-Identifier: MIT
#include "platform/reason.hpp"

#if defined(_WIN32)
#include <windows.h>

#include <atomic>
#endif

namespace vakor::sys::reason {

#if defined(_WIN32)
namespace {

// Windows: MinGW builds thread_local as emulated TLS, which allocates from the heap at each
// thread's first use (never freed) and takes a TLS slot of the process; TlsAlloc and
// FlsAlloc take a slot too, and without DllMain nothing would free one. So the texts live
// in a fixed table, a slot per thread, keyed by the thread's id (GetCurrentThreadId reads
// the thread's own block: no system call). A thread claims a free slot with a compare and
// swap of its owner; a slot whose owner thread no longer runs (OpenThread finds no thread
// with that id) is taken over when no free slot is left. Every read or change of a slot's
// text holds the slot's spin flag and checks the owner again under it, so that a slot taken
// over meanwhile is never written by two threads; each hold is a few hundred instructions
// at most. With all slots held by running threads a thread's reasons are dropped.
constexpr std::size_t kSlots = 64;

struct Slot {
    std::atomic<DWORD> owner{0};  // a thread id; 0: free (no thread has id 0)
    std::atomic<bool> busy{false};
    char text[kCapacity] = {};
};
constinit Slot g_slots[kSlots];

bool thread_gone(DWORD id) {
    const HANDLE thread = ::OpenThread(SYNCHRONIZE, FALSE, id);
    if (thread == nullptr) return ::GetLastError() == ERROR_INVALID_PARAMETER;
    const bool gone = ::WaitForSingleObject(thread, 0) == WAIT_OBJECT_0;
    ::CloseHandle(thread);
    return gone;
}

Slot* find_slot(bool claim) {
    const DWORD self = ::GetCurrentThreadId();
    for (Slot& slot : g_slots) {
        if (slot.owner.load(std::memory_order_acquire) == self) return &slot;
    }
    if (!claim) return nullptr;
    for (Slot& slot : g_slots) {
        DWORD expected = 0;
        if (slot.owner.compare_exchange_strong(expected, self, std::memory_order_acq_rel)) return &slot;
    }
    const DWORD saved = ::GetLastError();  // OpenThread's failure must not reach the caller
    Slot* taken = nullptr;
    for (Slot& slot : g_slots) {
        DWORD owner = slot.owner.load(std::memory_order_acquire);
        if (owner != self && thread_gone(owner) &&
            slot.owner.compare_exchange_strong(owner, self, std::memory_order_acq_rel)) {
            taken = &slot;
            break;
        }
    }
    ::SetLastError(saved);
    return taken;
}

// The thread's slot, held (its spin flag set), or null.
Slot* hold(bool claim) {
    for (;;) {
        Slot* slot = find_slot(claim);
        if (slot == nullptr) return nullptr;
        while (slot->busy.exchange(true, std::memory_order_acquire)) ::SwitchToThread();
        if (slot->owner.load(std::memory_order_acquire) == ::GetCurrentThreadId()) return slot;
        slot->busy.store(false, std::memory_order_release);  // taken over meanwhile: look again
    }
}

void release(Slot* slot) {
    slot->busy.store(false, std::memory_order_release);
}

template <typename Change>
void change(bool claim, Change&& what) {
    const DWORD saved = ::GetLastError();
    if (Slot* slot = hold(claim); slot != nullptr) {
        what(slot->text);
        release(slot);
    }
    ::SetLastError(saved);
}

}  // namespace

#else
namespace {
// initial-exec: an access is one load relative to the thread pointer, and the block comes
// from the static TLS that glibc sets aside (also for a dlopen'ed library, which the
// general-dynamic model would give a block from malloc at each thread's first access).
thread_local char t_text[kCapacity] __attribute__((tls_model("initial-exec"))) = {};

template <typename Change>
void change(bool, Change&& what) {
    what(t_text);
}
}  // namespace
#endif

namespace {

std::size_t length(const char* text) {
    std::size_t n = 0;
    while (n < kCapacity && text[n] != '\0') ++n;
    return n;
}

void add(char* buffer, const char* text, std::size_t size) {
    std::size_t at = length(buffer);
    for (std::size_t i = 0; i < size && text[i] != '\0' && at + 1 < kCapacity; ++i) buffer[at++] = text[i];
    buffer[at < kCapacity ? at : kCapacity - 1] = '\0';
}

std::size_t text_size(const char* text) {
    std::size_t n = 0;
    while (text[n] != '\0') ++n;
    return n;
}

}  // namespace

void clear() {
    change(false, [](char* buffer) { buffer[0] = '\0'; });
}

void set(const char* text) {
    change(true, [text](char* buffer) {
        buffer[0] = '\0';
        if (text != nullptr) add(buffer, text, text_size(text));
    });
}

void append(const char* text) {
    if (text != nullptr) append(text, text_size(text));
}

void append(const char* text, std::size_t size) {
    change(true, [text, size](char* buffer) { add(buffer, text, size); });
}

void append_number(std::int64_t value) {
    char digits[24];
    std::size_t count = 0;
    // Negated as unsigned, so that the smallest value has a defined result.
    std::uint64_t magnitude = value < 0 ? 0u - static_cast<std::uint64_t>(value) : static_cast<std::uint64_t>(value);
    do {
        digits[count++] = static_cast<char>('0' + magnitude % 10);
        magnitude /= 10;
    } while (magnitude != 0);
    char text[24];
    std::size_t size = 0;
    if (value < 0) text[size++] = '-';
    while (count > 0) text[size++] = digits[--count];
    append(text, size);
}

std::size_t get(char* out, std::size_t capacity) {
    if (capacity == 0) return 0;
    std::size_t size = 0;
    change(false, [&](char* buffer) {
        for (; size + 1 < capacity && size < kCapacity && buffer[size] != '\0'; ++size) out[size] = buffer[size];
    });
    out[size] = '\0';
    return size;
}

}  // namespace vakor::sys::reason
