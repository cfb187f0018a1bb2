// Temporary bodies so that code against Crt.h links; replaced next.
#include "platform/kernel/Crt.h"

namespace win32 {

int _open(const char*, int, int) { return -1; }
int _close(int) { return -1; }
int _read(int, void*, unsigned) { return -1; }
int _write(int, const void*, unsigned) { return -1; }
long _lseek(int, long, int) { return -1; }
long _filelength(int) { return -1; }
int _chsize(int, long) { return -1; }
void srand(unsigned) {}
int rand() { return 0; }
std::tm* localtime(const std::time_t*) { return nullptr; }
std::tm* gmtime(const std::time_t*) { return nullptr; }
char* asctime(const std::tm*) { return nullptr; }
char* ctime(const std::time_t*) { return nullptr; }
char* strtok(char*, const char*) { return nullptr; }
char* _itoa(int, char* b, int) { return b; }
char* itoa(int, char* b, int) { return b; }
char* _ltoa(long, char* b, int) { return b; }
char* _ultoa(unsigned long, char* b, int) { return b; }
char* _strlwr(char* t) { return t; }
char* strlwr(char* t) { return t; }
char* _strupr(char* t) { return t; }
char* strupr(char* t) { return t; }
int _stricmp(const char*, const char*) { return 0; }
int stricmp(const char*, const char*) { return 0; }
int strcmpi(const char*, const char*) { return 0; }
int _strnicmp(const char*, const char*, std::size_t) { return 0; }
int strnicmp(const char*, const char*, std::size_t) { return 0; }

}  // namespace win32
