// file_facts.exe PATH...: what Windows itself says of each file, one line each:
// "0xAA YYYY-MM-DD HH:MM:SS" with the attributes from GetFileAttributesW (read-only, hidden,
// system, archive, directory) and the modification time as local time. "missing" for none.
// The end-to-end runs under Wine read regenerated files back through it.
#include <windows.h>

#include <cstdio>

int wmain(int argc, wchar_t** argv) {
    for (int at = 1; at < argc; ++at) {
        DWORD attributes = ::GetFileAttributesW(argv[at]);
        WIN32_FILE_ATTRIBUTE_DATA data{};
        SYSTEMTIME universal{};
        SYSTEMTIME local{};
        if (attributes == INVALID_FILE_ATTRIBUTES ||
            !::GetFileAttributesExW(argv[at], GetFileExInfoStandard, &data) ||
            !::FileTimeToSystemTime(&data.ftLastWriteTime, &universal) ||
            !::SystemTimeToTzSpecificLocalTime(nullptr, &universal, &local)) {
            std::printf("missing\n");
            continue;
        }
        std::printf("0x%02lx %04u-%02u-%02u %02u:%02u:%02u\n",
                    attributes & (FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN |
                                  FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_DIRECTORY |
                                  FILE_ATTRIBUTE_ARCHIVE),
                    local.wYear, local.wMonth, local.wDay, local.wHour, local.wMinute,
                    local.wSecond);
    }
    return 0;
}
