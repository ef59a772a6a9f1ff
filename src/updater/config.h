// What the update code trusts and where it works. The commands use
// UpdateConfig::built_in(); tests pass their own key, certificate
// authorities and folders.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <string_view>

namespace updater {

struct UpdateConfig {
  // Ed25519 public key of the release signer, 64 hexadecimal digits.
  std::string public_key_hex;
  // PEM file of the only trusted certificate authorities; empty: the system's.
  std::string ca_file;
  // Downloads, the unpacked release and the install script.
  std::filesystem::path updates_dir;
  // The installed program folder that the update replaces.
  std::filesystem::path install_target;
  // The program that runs the install script.
  std::string script_shell = "/bin/sh";
  // The process the install script waits for; 0 means this one.
  pid_t old_pid = 0;

  // The key of this build, the system's authorities, ~/.tessorin/updates and
  // resolve_target_app_bundle().
  static UpdateConfig built_in();
};

// The key this build was made with (the CMake setting TESSORIN_UPDATE_PUBKEY).
std::string_view built_in_public_key_hex();

}  // namespace updater
