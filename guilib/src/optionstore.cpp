#include "host/optionstore.h"

#include "corelib/paths.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <sstream>

namespace {
std::string Trim(const std::string& s) {
    std::size_t b = s.find_first_not_of(" \t\r\n");
    if (b == std::string::npos) return {};
    std::size_t e = s.find_last_not_of(" \t\r\n");
    return s.substr(b, e - b + 1);
}

// KEY=VALUE lines; the key is trimmed, the value is kept exactly as it
// stands (the filters normalise it where they compare). A line that is none
// of blank, comment or KEY=VALUE is skipped and named in `problem`.
std::map<std::string, std::string> Parse(const std::string& text, std::string& problem) {
    std::map<std::string, std::string> out;
    std::istringstream in(text);
    std::string line;
    for (int number = 1; std::getline(in, line); ++number) {
        std::string t = Trim(line);
        if (t.empty() || t[0] == '#') continue;
        std::size_t eq = line.find('=');
        std::string key = eq == std::string::npos ? std::string() : Trim(line.substr(0, eq));
        if (key.empty() || line.find('\0') != std::string::npos) {
            if (problem.empty()) problem = "line " + std::to_string(number) + " is not KEY=VALUE";
            continue;
        }
        std::string value = line.substr(eq + 1);
        if (!value.empty() && value.back() == '\r') value.pop_back();
        out[key] = value;
    }
    return out;
}

// An option file is a few lines; this is generous, and keeps a device or
// a huge file named by mistake from being read without end.
constexpr std::size_t kMaxOptionFileBytes = 64 * 1024;

// The whole file; false with `why` set when it cannot be read. Only a
// regular file is read: a FIFO would wait for a writer, /dev/zero never
// ends. A missing file is `missing` (and false).
bool ReadFile(const std::string& path, std::string& text, std::string& why, bool& missing) {
    missing = false;
    // Non-blocking, so that opening a FIFO does not wait for its writer.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) {
        missing = errno == ENOENT;
        why = std::strerror(errno);
        return false;
    }
    struct stat st {};
    // The null device is the usual way to say "no options": read as empty.
    if (::fstat(fd, &st) == 0 && S_ISCHR(st.st_mode) && st.st_rdev == makedev(1, 3)) {
        ::close(fd);
        text.clear();
        return true;
    }
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        why = S_ISDIR(st.st_mode) ? "it is a folder, not a file" : "it is not a regular file";
        return false;
    }
    if (std::size_t(st.st_size) > kMaxOptionFileBytes) {
        ::close(fd);
        why = "it is larger than " + std::to_string(kMaxOptionFileBytes / 1024) + " KB, too large for an option file";
        return false;
    }
    text.clear();
    char buf[4096];
    while (true) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            why = std::strerror(errno);
            ::close(fd);
            return false;
        }
        if (n == 0) break;
        text.append(buf, std::size_t(n));
        if (text.size() > kMaxOptionFileBytes) {
            ::close(fd);
            why =
                "it is larger than " + std::to_string(kMaxOptionFileBytes / 1024) + " KB, too large for an option file";
            return false;
        }
    }
    ::close(fd);
    return true;
}

// The file's text with the pending changes made in place: comment lines,
// blank lines and the order of keys stay; a changed key keeps its line (a
// repeated key keeps its first line only); new keys go at the end.
std::string Rewrite(const std::string& text, const std::map<std::string, std::optional<std::string>>& pending) {
    std::string out;
    std::map<std::string, bool> written;
    std::istringstream in(text);
    std::string line;
    bool any = false;
    while (std::getline(in, line)) {
        any = true;
        std::string t = Trim(line);
        std::size_t eq = line.find('=');
        std::string key =
            t.empty() || t[0] == '#' || eq == std::string::npos ? std::string() : Trim(line.substr(0, eq));
        auto change = key.empty() ? pending.end() : pending.find(key);
        if (change == pending.end()) {
            out += line + "\n";
            continue;
        }
        if (written[key] || !change->second) continue;
        written[key] = true;
        out += key + "=" + *change->second + "\n";
    }
    if (!any) out = "# filterhost options\n";
    for (auto& [k, v] : pending)
        if (v && !written[k]) out += k + "=" + *v + "\n";
    return out;
}

bool MakeParents(const std::string& path) {
    for (std::size_t i = 1; i < path.size(); ++i) {
        if (path[i] != '/') continue;
        std::string dir = path.substr(0, i);
        if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) return false;
    }
    return true;
}

bool ValidKey(const std::string& key) {
    return !key.empty() && key.find_first_of("=\n\r#") == std::string::npos && Trim(key) == key;
}
}  // namespace

OptionStore::OptionStore(std::string path) : path_(std::move(path)) { Prepare(); }

std::string OptionStore::DefaultPath() {
    const char* xdg = std::getenv("XDG_CONFIG_HOME");
    if (xdg && *xdg == '/') return std::string(xdg) + "/filterhost/options.conf";
    const char* home = std::getenv("HOME");
    return std::string(home && *home ? home : ".") + "/.config/filterhost/options.conf";
}

HostString OptionStore::ReadValue(const char* key, const char* fallback) const {
    std::string k = key ? key : "";
    if (auto o = overrides_.find(k); o != overrides_.end()) return HostString(o->second);
    if (auto p = pending_.find(k); p != pending_.end()) {
        if (p->second) return HostString(*p->second);
    } else if (auto s = stored_.find(k); s != stored_.end()) {
        return HostString(s->second);
    }
    if (auto d = defaults_.find(k); d != defaults_.end()) return HostString(d->second);
    return HostString(fallback);
}

HostString OptionStore::ReadValue(const char* key) const { return ReadValue(key, ""); }

void OptionStore::WriteValue(const char* key, const HostString& value) {
    if (!key) return;
    // A value cannot span lines in the file.
    std::string v = value.Str();
    for (char& c : v)
        if (c == '\n' || c == '\r') c = ' ';
    pending_[key] = v;
}

void OptionStore::Unset(const char* key) {
    if (key) pending_[key] = std::nullopt;
}

bool OptionStore::Prepare() {
    stored_.clear();
    loadProblem_.clear();
    if (path_.empty()) return true;
    std::string text, why;
    bool missing = false;
    if (!ReadFile(path_, text, why, missing)) {
        if (missing) return true;
        loadProblem_ = "cannot read the option file: " + why;
        return false;
    }
    std::string problem;
    stored_ = Parse(text, problem);
    if (!problem.empty()) loadProblem_ = "the option file is damaged: " + problem;
    return problem.empty();
}

bool OptionStore::Commit() {
    lastError_.clear();
    if (path_.empty() || pending_.empty()) {
        for (auto& [k, v] : pending_) {
            if (v) stored_[k] = *v;
            else stored_.erase(k);
        }
        pending_.clear();
        return true;
    }
    for (auto& [k, v] : pending_) {
        if (!ValidKey(k)) {
            lastError_ = "invalid key \"" + k + "\"";
            return false;
        }
        if (std::string why = check_ && v ? check_(k, *v) : std::string(); !why.empty()) {
            lastError_ = why + "; nothing was changed";
            return false;
        }
    }
    // Written like a picture output: the file a link names is replaced (the
    // link stays), by a new file beside it renamed into place, which keeps
    // the old one's mode, owner and group. Anything but a regular file is
    // left alone.
    const std::optional<std::string> followed = FollowLinks(path_);
    if (!followed) {
        lastError_ = "the option file is behind too many levels of symbolic links; nothing was changed";
        return false;
    }
    const std::string& target = *followed;
    struct stat st {};
    const bool exists = ::stat(target.c_str(), &st) == 0;
    if (exists && !S_ISREG(st.st_mode)) {
        lastError_ = std::string("the option file is ") + (S_ISDIR(st.st_mode) ? "a folder" : "not a regular file") +
                     "; nothing was changed";
        return false;
    }
    if (!MakeParents(target)) {
        lastError_ = std::string("cannot create the folder: ") + std::strerror(errno);
        return false;
    }
    std::size_t slash = target.find_last_of('/');
    std::string dir = slash == std::string::npos ? "." : target.substr(0, slash);
    if (dir.empty()) dir = "/";
    std::string base = slash == std::string::npos ? target : target.substr(slash + 1);
    // Writers are serialised by a lock on the folder, which leaves nothing
    // behind (a lock file beside the option file would stay there; the file
    // itself is no lock, since each commit renames a new one into place).
    // Readers never see a partial file because the new contents arrive by
    // rename.
    int lock = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (lock < 0 || ::flock(lock, LOCK_EX) != 0) {
        lastError_ = std::string("cannot lock the option file: ") + std::strerror(errno);
        if (lock >= 0) ::close(lock);
        return false;
    }
    // A file that cannot be read or parsed is left as it is: rewriting it
    // from what could be read would lose the rest.
    std::string text, problem, why;
    bool missing = false;
    std::map<std::string, std::string> current;
    if (ReadFile(target, text, why, missing)) {
        current = Parse(text, problem);
        if (!problem.empty()) lastError_ = "the option file is damaged (" + problem + "); nothing was changed";
    } else if (!missing) {
        lastError_ = "cannot read the option file (" + why + "); nothing was changed";
        text.clear();
    }
    if (!lastError_.empty()) {
        ::flock(lock, LOCK_UN);
        ::close(lock);
        return false;
    }
    for (auto& [k, v] : pending_) {
        if (v) current[k] = *v;
        else current.erase(k);
    }
    const std::string out = Rewrite(text, pending_);

    std::string tmp = (dir == "/" ? std::string() : dir) + "/." + base + ".XXXXXX";
    int fd = ::mkstemp(tmp.data());
    bool ok = fd >= 0;
    if (ok) {
        if (exists) {
            ok = ::fchmod(fd, st.st_mode & 07777) == 0;
            // Another user's file stays theirs (as root); our own, ours.
            if (ok && (st.st_uid != ::geteuid() || st.st_gid != ::getegid()))
                ok = ::fchown(fd, st.st_uid, st.st_gid) == 0 || ::geteuid() != 0;
        } else {
            ok = ::fchmod(fd, 0644) == 0;
        }
        const char* p = out.data();
        std::size_t n = out.size();
        while (ok && n > 0) {
            ssize_t w = ::write(fd, p, n);
            if (w < 0 && errno == EINTR) continue;
            ok = w > 0;
            if (ok) {
                p += w;
                n -= std::size_t(w);
            }
        }
        ok = ok && ::fsync(fd) == 0;
        ok = (::close(fd) == 0) && ok;
        ok = ok && ::rename(tmp.c_str(), target.c_str()) == 0;
        if (!ok) {
            lastError_ = std::string("cannot write the option file: ") + std::strerror(errno);
            ::unlink(tmp.c_str());
        }
    } else {
        lastError_ = std::string("cannot write the option file: ") + std::strerror(errno);
    }
    ::flock(lock, LOCK_UN);
    ::close(lock);
    if (ok) {
        stored_ = std::move(current);
        pending_.clear();
    }
    return ok;
}

void OptionStore::SetOverride(const std::string& key, const std::string& value) { overrides_[key] = value; }
void OptionStore::SetHostDefault(const std::string& key, const std::string& value) { defaults_[key] = value; }
