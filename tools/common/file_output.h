// Output files the front-ends write: the name a user gives as OUT is never
// replaced unless it is a regular file, and a write that failed is never
// reported as done.
//
// A regular file (or a new one) is written under a temporary name beside
// it and renamed over it only when every byte is down, so a failed write
// keeps the old file. A device, a named pipe or a socket is written into
// as it is and never replaced. A symbolic link is followed to its target,
// so the link stays a link.
#pragma once

#include <string>
#include <string_view>

namespace ulo_front {

// OUT as the file it names: a symbolic link is followed to its target (also
// a dangling one, whose target is then created).
std::string link_target(const std::string &path);

// The temporary output beside OUT; removed unless committed.
class temp_output {
public:
    temp_output() = default;
    ~temp_output();
    temp_output(const temp_output &) = delete;
    temp_output &operator=(const temp_output &) = delete;
    // Creates "<dir>/.<name>.XXXXXX"; returns the open descriptor or -1.
    int create(const std::string &out);
    // Gives the file OUT's permissions (or a new file's) and renames it to out.
    bool commit(const std::string &out);

private:
    // 255 bytes a name: "." + base + ".XXXXXX" stays within it.
    static constexpr size_t kMaxBase = 200;
    std::string path_;
};

// Writes `bytes` as the whole of `path` as described above. Returns an
// empty string, or why it could not: the system's reason ("No space left
// on device") or "it is a folder". The caller words the message, e.g.
// "cannot write 'x.csv': " + reason.
std::string write_whole_file(const std::string &path, std::string_view bytes);

}  // namespace ulo_front
