/*
 * Follows a chain of symbolic links to the path it ends at, giving nullopt after 40 links.
 */
#include "corelib/paths.h"

#include <sys/stat.h>
#include <unistd.h>

std::optional<std::string> FollowLinks(const std::string& path) {
    std::string current = path;
    for (int hops = 0; hops < 40; ++hops) {
        struct stat st {};
        if (::lstat(current.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return current;
        char buf[4096];
        ssize_t n = ::readlink(current.c_str(), buf, sizeof buf - 1);
        if (n <= 0) return current;
        std::string next(buf, std::size_t(n));
        std::size_t slash = current.find_last_of('/');
        // A relative target is taken from the link's own folder, not from the working directory.
        if (next[0] != '/' && slash != std::string::npos) next = current.substr(0, slash + 1) + next;
        current = next;
    }
    return std::nullopt;
}
