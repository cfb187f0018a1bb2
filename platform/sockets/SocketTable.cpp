#include "platform/sockets/SocketTable.h"
#include "platform/sockets/Posix.h"

#include <linux/sockios.h>
#include <sys/ioctl.h>

#include <mutex>
#include <new>

namespace win32::sockets {

namespace {

// A SOCKET is (generation << SlotBits) | slot index. A slot's state word keeps the same
// generation in the same bits, then the closed mark and the count of calls inside.
constexpr int SlotBits = 20;
constexpr std::uint64_t SlotMask = (std::uint64_t{1} << SlotBits) - 1;
constexpr std::uint64_t Closed = std::uint64_t{1} << (SlotBits - 1);
constexpr std::uint64_t CountMask = Closed - 1;
constexpr std::uint32_t ChunkBits = 10;
constexpr std::uint32_t ChunkSize = 1u << ChunkBits;
constexpr std::uint32_t ChunkCount = 1u << (SlotBits - ChunkBits);
constexpr std::uint32_t NoSlot = ~0u;

std::uint64_t GenerationOf(std::uint64_t word)
{
    return word >> SlotBits;
}

}  // namespace

struct Slot {
    std::atomic<std::uint64_t> state{Closed};  // generation 0 is never handed out
    std::atomic<int> fd{-1};
    SocketState extra;
    std::uint32_t index = 0;
    std::uint32_t nextFree = NoSlot;  // guarded by the allocation lock
};

namespace {

// Chunks are made on demand and live until the process ends, so a stale SOCKET always
// finds memory to compare against. All of this is constant-initialised: usable from
// static constructors.
constinit std::atomic<Slot*> gChunks[ChunkCount] = {};
constinit std::mutex gAllocLock;
constinit std::uint32_t gFreeHead = NoSlot;  // guarded by gAllocLock
constinit std::uint32_t gNextUnused = 0;  // guarded by gAllocLock

Slot* SlotAt(std::uint32_t index)
{
    Slot* chunk = gChunks[index >> ChunkBits].load(std::memory_order_acquire);
    return chunk ? &chunk[index & (ChunkSize - 1)] : nullptr;
}

// Called with gAllocLock held.
Slot* TakeFreeSlot()
{
    if (gFreeHead != NoSlot) {
        Slot* slot = SlotAt(gFreeHead);
        gFreeHead = slot->nextFree;
        return slot;
    }
    if (gNextUnused >= ChunkCount * ChunkSize) {
        return nullptr;
    }
    std::uint32_t index = gNextUnused;
    std::atomic<Slot*>& chunkPtr = gChunks[index >> ChunkBits];
    if (chunkPtr.load(std::memory_order_relaxed) == nullptr) {
        Slot* chunk = new (std::nothrow) Slot[ChunkSize];
        if (chunk == nullptr) {
            return nullptr;
        }
        for (std::uint32_t i = 0; i < ChunkSize; ++i) {
            chunk[i].index = index + i;
        }
        chunkPtr.store(chunk, std::memory_order_release);
    }
    ++gNextUnused;
    return SlotAt(index);
}

// True when every byte written to a stream socket has been acknowledged by the peer. The
// FIN that closesocket's shutdown queued is not data, so it is left out.
bool AllDataAcknowledged(int fd)
{
    const int queued = QueuedForPeer(fd);
    if (queued < 0) {
        return false;  // not a connected stream socket: the kernel decides
    }
    if (queued == 0) {
        return true;
    }
    ::tcp_info info{};
    socklen_t size = sizeof(info);
    if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &size) != 0) {
        return false;
    }
    bool finUnacknowledged =
        info.tcpi_state == TCP_FIN_WAIT1 || info.tcpi_state == TCP_CLOSING || info.tcpi_state == TCP_LAST_ACK;
    return finUnacknowledged && queued == 1;
}

// A lingering close waits until nothing is left to deliver; with all data acknowledged only
// the FIN is left, so the close goes on without blocking and the FIN still goes out. Bytes
// read ahead and never taken are unread data, which makes the kernel reset the connection;
// so do they here, as a linger time of 0 does.
void FinalClose(int fd, const SocketState& state)
{
    const int seconds = state.lingerSeconds.load(std::memory_order_relaxed);
    if (state.input.HasBytes() || seconds == 0) {
        ::linger abortive{1, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abortive, sizeof(abortive));
    } else if (seconds > 0 && !AllDataAcknowledged(fd)) {
        ::linger on{1, seconds};
        ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &on, sizeof(on));
    }
    ::close(fd);
}

// The last reference is gone and the slot is closed: nobody can enter it any more.
void Retire(Slot* slot)
{
    int fd = slot->fd.exchange(-1, std::memory_order_acq_rel);
    if (fd >= 0) {
        FinalClose(fd, slot->extra);
    }
    slot->extra.input.Discard();
    std::lock_guard<std::mutex> guard(gAllocLock);
    slot->nextFree = gFreeHead;
    gFreeHead = slot->index;
}

}  // namespace

SocketRef& SocketRef::operator=(SocketRef&& other) noexcept
{
    if (this != &other) {
        Release();
        slot_ = other.slot_;
        other.slot_ = nullptr;
    }
    return *this;
}

int SocketRef::Fd() const
{
    return slot_->fd.load(std::memory_order_relaxed);
}

SocketState& SocketRef::State() const
{
    return slot_->extra;
}

bool SocketRef::Closing() const
{
    return (slot_->state.load(std::memory_order_acquire) & Closed) != 0;
}

void SocketRef::Release()
{
    if (slot_ == nullptr) {
        return;
    }
    std::uint64_t left = slot_->state.fetch_sub(1, std::memory_order_acq_rel) - 1;
    if ((left & Closed) != 0 && (left & CountMask) == 0) {
        Retire(slot_);
    }
    slot_ = nullptr;
}

void ApplyNoDelay(int fd, int noDelay)
{
    int on = noDelay == 0 ? 0 : 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
}

int QueuedForPeer(int fd)
{
    int queued = 0;
    return ::ioctl(fd, SIOCOUTQ, &queued) == 0 ? queued : -1;
}

SOCKET Register(int fd, bool stream, int family, const SocketState* listener)
{
    Slot* slot;
    {
        std::lock_guard<std::mutex> guard(gAllocLock);
        slot = TakeFreeSlot();
    }
    if (slot == nullptr) {
        return INVALID_SOCKET;
    }
    std::uint64_t generation = GenerationOf(slot->state.load(std::memory_order_relaxed)) + 1;
    slot->fd.store(fd, std::memory_order_relaxed);
    slot->extra.stream.store(stream, std::memory_order_relaxed);
    slot->extra.family.store(listener != nullptr ? listener->family.load(std::memory_order_relaxed) : family,
                             std::memory_order_relaxed);
    slot->extra.lingerSeconds.store(listener != nullptr ? listener->lingerSeconds.load(std::memory_order_relaxed)
                                                        : SocketState::NoLinger,
                                    std::memory_order_relaxed);
    slot->extra.noDelay.store(listener != nullptr ? listener->noDelay.load(std::memory_order_relaxed)
                                                  : SocketState::NoDelayUnset,
                              std::memory_order_relaxed);
    slot->extra.sendLimitMs.store(listener != nullptr ? listener->sendLimitMs.load(std::memory_order_relaxed) : 0,
                                  std::memory_order_relaxed);
    slot->state.store(generation << SlotBits, std::memory_order_release);
    return static_cast<SOCKET>((generation << SlotBits) | slot->index);
}

SocketRef Acquire(SOCKET s)
{
    std::uint64_t value = s;
    std::uint64_t generation = GenerationOf(value);
    if (generation == 0 || (value & SlotMask) >= ChunkCount * ChunkSize) {
        return {};
    }
    Slot* slot = SlotAt(static_cast<std::uint32_t>(value & SlotMask));
    if (slot == nullptr) {
        return {};
    }
    std::uint64_t word = slot->state.load(std::memory_order_acquire);
    do {
        if (GenerationOf(word) != generation || (word & Closed) != 0 || (word & CountMask) == CountMask) {
            return {};
        }
    } while (!slot->state.compare_exchange_weak(word, word + 1, std::memory_order_acquire, std::memory_order_acquire));
    return SocketRef(slot);
}

int Close(SOCKET s)
{
    SocketRef ref = Acquire(s);
    if (!ref) {
        return WSAENOTSOCK;
    }
    Slot* slot = SlotAt(static_cast<std::uint32_t>(s & SlotMask));
    std::uint64_t before = slot->state.fetch_or(Closed, std::memory_order_acq_rel);
    if ((before & Closed) != 0) {
        return WSAENOTSOCK;  // another thread closed it first
    }
    if ((before & CountMask) > 1) {
        // Calls are inside. shutdown wakes recv, send, poll and accept, and its mark stays
        // on the socket, so a call that has its reference but has not yet entered the
        // kernel returns at once too.
        ::shutdown(ref.Fd(), SHUT_RDWR);
    }
    return 0;  // the descriptor is closed when the last reference goes, maybe right here
}

}  // namespace win32::sockets
