#include "host/optionstore.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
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

// The whole file; false with errno set when it cannot be read (a folder
// included).
bool ReadFile(const std::string& path, std::string& text) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    text.clear();
    char buf[4096];
    while (true) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            int e = errno;
            ::close(fd);
            errno = e;
            return false;
        }
        if (n == 0) break;
        text.append(buf, std::size_t(n));
    }
    ::close(fd);
    return true;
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
    std::string text;
    if (!ReadFile(path_, text)) {
        if (errno == ENOENT) return true;
        loadProblem_ = std::string("cannot read the option file: ") + std::strerror(errno);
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
    for (auto& [k, v] : pending_)
        if (!ValidKey(k)) {
            lastError_ = "invalid key \"" + k + "\"";
            return false;
        }
    if (!MakeParents(path_)) {
        lastError_ = std::string("cannot create the folder: ") + std::strerror(errno);
        return false;
    }
    // The lock file serialises writers; readers never see a partial file
    // because the new contents arrive by rename.
    std::string lockPath = path_ + ".lock";
    int lock = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (lock < 0 || ::flock(lock, LOCK_EX) != 0) {
        lastError_ = std::string("cannot lock the option file: ") + std::strerror(errno);
        if (lock >= 0) ::close(lock);
        return false;
    }
    // A file that cannot be read or parsed is left as it is: rewriting it
    // from what could be read would lose the rest.
    std::string text, problem;
    std::map<std::string, std::string> current;
    if (ReadFile(path_, text)) {
        current = Parse(text, problem);
        if (!problem.empty()) lastError_ = "the option file is damaged (" + problem + "); nothing was changed";
    } else if (errno != ENOENT) {
        lastError_ = std::string("cannot read the option file (") + std::strerror(errno) + "); nothing was changed";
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
    std::string out = "# filterhost options\n";
    for (auto& [k, v] : current) out += k + "=" + v + "\n";

    std::string tmp = path_ + ".tmpXXXXXX";
    int fd = ::mkstemp(tmp.data());
    bool ok = fd >= 0;
    if (ok) {
        ::fchmod(fd, 0644);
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
        ok = ok && ::rename(tmp.c_str(), path_.c_str()) == 0;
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
