// Stands in for a downloaded installer: records how it was started into $BRISORA_TEST_RECORD,
// waits a second, then marks that it outlived its starter.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include <dirent.h>
#include <unistd.h>

int main(int argc, char**) {
    const char* record = std::getenv("BRISORA_TEST_RECORD");
    if (!record) return 2;
    std::string text = "args=" + std::to_string(argc - 1) + "\npid=" + std::to_string(::getpid()) +
                       "\nsid=" + std::to_string(::getsid(0)) + "\nfds=";
    if (DIR* dir = ::opendir("/proc/self/fd")) {
        const int own = ::dirfd(dir);
        while (const dirent* entry = ::readdir(dir)) {
            if (entry->d_name[0] == '.' || std::atoi(entry->d_name) == own) continue;
            text += std::string(entry->d_name) + " ";
        }
        ::closedir(dir);
    }
    const std::string part = std::string(record) + ".tmp";
    if (FILE* f = std::fopen(part.c_str(), "w")) {
        std::fputs(text.c_str(), f);
        std::fclose(f);
        std::rename(part.c_str(), record);
    }
    std::this_thread::sleep_for(std::chrono::seconds(1));
    if (FILE* f = std::fopen((std::string(record) + ".alive").c_str(), "w")) std::fclose(f);
    return 0;
}
