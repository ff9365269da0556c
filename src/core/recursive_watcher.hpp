#pragma once
// A folder and everything below it watched for changes, on Linux inotify: one watch per folder.
// Folders created or moved in are watched and then scanned, so what was made in them before their
// watch existed is reported too. Symbolic links are never followed below the root: only real
// folders are descended, every watch is added with IN_DONT_FOLLOW | IN_ONLYDIR, and a link is
// reported as a change of the link itself. A lost-events overflow reaches the handler as an error.
//
// Threads: one of its own per watcher. The walk below the root runs there (a large tree takes a
// while), and so does the handler, one call at a time. Destroying the watcher stops that thread
// and waits for it, so the handler is never called once the destructor has returned; the handler
// must not destroy its own watcher.
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/result.hpp"

namespace tavro {

struct FileChange {
    std::vector<std::string> paths;  // as the system gives them, not necessarily UTF-8
    // The nested kind: "Create(File)", "Create(Folder)", "Modify(Data(Content))",
    // "Modify(Metadata(Any))", "Modify(Name(From))", "Modify(Name(To))", "Remove(File)",
    // "Remove(Folder)", "Access(Close(Write))".
    std::string kind;
};

class RecursiveWatcher {
public:
    using Handler = std::function<void(Result<FileChange>)>;

    // Watches `root` (followed when it is a link: the caller named it) before returning, then
    // walks below it on the watcher's thread. Fails with "{system text} (os error N)": of kind
    // Unavailable when no inotify instance can be had, of kind Io when the root cannot be watched.
    static Result<std::unique_ptr<RecursiveWatcher>> start(std::filesystem::path root, Handler handler);
    ~RecursiveWatcher();
    RecursiveWatcher(RecursiveWatcher const&) = delete;
    RecursiveWatcher& operator=(RecursiveWatcher const&) = delete;

    struct Impl;

private:
    explicit RecursiveWatcher(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> m_impl;
};

}  // namespace tavro
