// The C runtime calls of the Windows runtime that the code above the layer
// uses: low-level file descriptors, and the calls whose state is per-thread
// there but shared on glibc (rand, localtime, asctime, strtok). Standard
// calls that are already thread-safe (sprintf, atoi, strstr, time, pow) are
// used from std:: directly and are not repeated here.
#pragma once

#include <ctime>

#include "platform/Types.h"

namespace win32 {

// ---- Low-level files -----------------------------------------------------

constexpr int _O_RDONLY = 0x0000;
constexpr int _O_WRONLY = 0x0001;
constexpr int _O_RDWR = 0x0002;
constexpr int _O_APPEND = 0x0008;
constexpr int _O_CREAT = 0x0100;
constexpr int _O_TRUNC = 0x0200;
constexpr int _O_EXCL = 0x0400;
constexpr int _O_TEXT = 0x4000;  // no line-end translation on this platform
constexpr int _O_BINARY = 0x8000;  // changes nothing

constexpr int _S_IREAD = 0x0100;
constexpr int _S_IWRITE = 0x0080;

// Seek origins, the same values as SEEK_SET, SEEK_CUR and SEEK_END.
constexpr int FILE_ORIGIN_SET = 0;
constexpr int FILE_ORIGIN_CUR = 1;
constexpr int FILE_ORIGIN_END = 2;

// A created file gets 0666 less the umask; a permission of _S_IREAD alone
// makes it read-only (0444 less the umask).
int _open(const char* path, int flags, int permission = 0);
int _close(int descriptor);
int _read(int descriptor, void* buffer, unsigned count);
int _write(int descriptor, const void* buffer, unsigned count);
long _lseek(int descriptor, long offset, int origin);
long _filelength(int descriptor);
// Grows (with zero bytes) or shrinks the file; the file position stays.
// 0 on success, -1 on failure.
int _chsize(int descriptor, long size);
// Non-zero when the descriptor is a terminal.
int _isatty(int descriptor);

// ---- Per-thread pseudo-random numbers ------------------------------------

// The Windows runtime's range; RAND_MAX itself is glibc's macro.
constexpr int CRT_RAND_MAX = 0x7FFF;

// Each thread has its own generator; a thread that never seeds starts as
// if seeded with 1.
void srand(unsigned seed);
int rand();  // 0 .. CRT_RAND_MAX

// ---- Per-thread time conversions -----------------------------------------

// The results point into storage of the calling thread, valid until its
// next call of the same function.
std::tm* localtime(const std::time_t* time);
std::tm* gmtime(const std::time_t* time);
// "Wed Jan 02 02:03:55 1980\n" (26 bytes with the NUL).
char* asctime(const std::tm* time);
char* ctime(const std::time_t* time);

// ---- Byte strings --------------------------------------------------------

// Per-thread tokenizer state.
char* strtok(char* text, const char* delimiters);

// radix 2 .. 36; negative values get a '-' only in radix 10 (as the Windows
// runtime does). The buffer must hold 33 bytes for any int.
char* _itoa(int value, char* buffer, int radix);
char* itoa(int value, char* buffer, int radix);
char* _ltoa(long value, char* buffer, int radix);
char* _ultoa(unsigned long value, char* buffer, int radix);

// ASCII letters only; other bytes (UTF-8 included) are left unchanged.
char* _strlwr(char* text);
char* strlwr(char* text);
char* _strupr(char* text);
char* strupr(char* text);
int _stricmp(const char* a, const char* b);
int stricmp(const char* a, const char* b);
int strcmpi(const char* a, const char* b);
int _strnicmp(const char* a, const char* b, std::size_t count);
int strnicmp(const char* a, const char* b, std::size_t count);

// ---- The program's arguments ---------------------------------------------
// As main received them, like the runtime's __argc and __argv: argument 0 is
// the program's name. Before the layer's main has stored them there are none.

int GetArgumentCount();
// Null for an index out of range.
const char* GetArgument(int index);
// The layer's main stores them; the array must live as long as the process.
void SetArguments(int count, char** arguments);

// ---- The user's language -------------------------------------------------
// Texts the program shows the user (boxes, answers on the terminal) are
// written in English in the code and looked up in the program's message
// catalogue for the language the locale names (LC_ALL, LC_MESSAGES, LANG):
// the catalogue's text, or the English text itself where it has none. The
// result lives as long as the process. The catalogue is found beside the
// program (<prefix>/share/locale for <prefix>/bin/zorvan-proxy).

const char* LocalText(const char* english);
// Chooses the catalogue (LocalText does on first use); the layer's main calls
// it before any thread starts, since choosing sets the C library's locale.
void LoadMessageCatalogue();

}  // namespace win32
