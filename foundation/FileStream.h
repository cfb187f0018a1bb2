// FileStream: a byte stream over a C runtime file descriptor. The positions
// are file offsets; every raw access seeks first, and Length() asks the file
// for its length each time. It does not own a path. The console's log saver
// writes its file through it.
#pragma once

#include "foundation/ByteStream.h"

class FileStream : public ByteStream {
public:
    int descriptor = -1;
    int lastResizeResult = 0;

    FileStream();
    ~FileStream() override;

    // Closes what is held, opens path; returns the descriptor or -1.
    int Open(const char* path, int flags, int permission);
    // Open, and when that fails, open again with _O_CREAT added.
    int OpenOrCreate(const char* path, int flags, int permission);
    // The _close result when open; 0 when already closed.
    int Close();
    // 0 when closed; otherwise the file's length, stored in length.
    int RefreshLength();

    // -1 when closed or failing.
    int RawWrite(const void* bytes, int count) override;
    int RawRead(void* bytes, int count) override;
    // Clear, Grow, Shrink and Resize return the _chsize result (0 = success).
    int Clear() override;
    int Grow(int n) override;
    int Shrink(int n) override;
    int Resize(int n) override;
    int Length() override;

    // The length, then the file's first Length() bytes; positions stay.
    int WriteTo(ByteWriter& writer) override;

private:
    int ChangeSize(int n);
};
