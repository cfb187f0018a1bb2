// ChunkedBody: follows a body in chunked transfer coding as its bytes pass
// through, to know where it ends. The bytes are relayed as they came (sizes,
// extensions and trailers included); nothing is decoded for the receiver.
// The reading is strict where a lenient one would let a sender and a
// receiver disagree about the end: every line ends in CR LF, a size is hex
// digits (blanks and an extension may follow), chunk data is followed by
// CR LF, and no line holds a control character other than HTAB. Sizes,
// lines and the trailer section are bounded like a head.
//
// Socket-free: fed with whatever arrived, in pieces of any size.
#pragma once

class ChunkedBody {
public:
    // Above this a chunk size is refused (2^60 bytes).
    static constexpr long long MaxChunkSize = 0x1000000000000000LL;

    enum State {
        Running = 0,
        Complete = 1,  // the last chunk and the trailer section have passed
        Malformed = -1,
    };

    ChunkedBody() = default;

    // Starts a new body.
    void Reset();
    // Follows bytes[0, length) and returns how many of them belong to the
    // body: all of them while it runs, fewer when it completes within them
    // (the rest is not part of the message) or when a byte is malformed
    // (the count stops before it). Once the state is not Running, takes 0.
    int Take(const char* bytes, int length);

    int state = Running;

private:
    // The trailer's phases come last.
    enum Phase {
        SizeDigits,
        SizeBlanks,
        Extension,
        SizeLineFeed,
        Data,
        DataReturn,
        DataLineFeed,
        TrailerStart,
        TrailerLine,
        TrailerLineFeed,
        FinalLineFeed,
    };

    // One byte outside chunk data; 0 when it is malformed.
    int Step(char c);

    Phase phase = SizeDigits;
    int digits = 0;
    long long size = 0;  // the chunk's size, then what is left of its data
    int lineLength = 0;
    long long trailerLength = 0;
};
