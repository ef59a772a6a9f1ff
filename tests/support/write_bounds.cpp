/*
 * Provides two ways to make writes fail for lack of room: a small tmpfs and a Python wrapper with
 * a file size limit. write_refusals offers the second everywhere and the first only after a trial
 * mount succeeds.
 */
#include "support/write_bounds.h"

#include <sys/mount.h>

#include <fstream>
#include <iostream>

#include "support/scripted_engine.h"

namespace testsupport {

namespace fs = std::filesystem;

std::unique_ptr<SmallFileSystem> SmallFileSystem::mount(const fs::path& folder, std::uint64_t bytes) {
  fs::create_directories(folder);
  const std::string options = "size=" + std::to_string(bytes) + ",mode=0700";
  if (::mount("tmpfs", folder.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) != 0) return nullptr;
  return std::unique_ptr<SmallFileSystem>(new SmallFileSystem(folder));
}

// A lazy unmount detaches the folder even while files in it are open.
SmallFileSystem::~SmallFileSystem() { ::umount2(folder_.c_str(), MNT_DETACH); }

std::string python_with_file_size_bound(const fs::path& folder, std::uint64_t bytes) {
  const std::string python = ScriptedEngine::python();
  const fs::path wrapper = folder / "python-with-file-size-bound";
  // The limit survives execv, so the real interpreter starts with it. For arguments "x.py a",
  // sys.argv[1:] is the interpreter, x.py and a. The temporary stream closes the script before it
  // is run.
  std::ofstream(wrapper) << "#!/bin/sh\nexec " << python
                         << " -c 'import os, resource, sys; resource.setrlimit(resource.RLIMIT_FSIZE, ("
                         << bytes << ", " << bytes << ")); os.execv(sys.argv[1], sys.argv[1:])' " << python
                         << " \"$@\"\n";
  fs::permissions(wrapper, fs::perms::owner_all);
  return wrapper.string();
}

std::vector<WriteRefusal> write_refusals(const fs::path& folder, std::uint64_t bytes) {
  std::vector<WriteRefusal> ways{
      {"file size bound", python_with_file_size_bound(folder, bytes), "File too large", false}};
  // The trial mount is a temporary, unmounted once the condition is evaluated.
  if (SmallFileSystem::mount(folder / "probe", 4096))
    ways.push_back({"full file system", ScriptedEngine::python(), "No space left on device", true});
  else
    std::cout << "[ NOTE     ] no tmpfs can be mounted here: the full file system case is left out\n";
  return ways;
}

}  // namespace testsupport
