// Device identity: a readable device name and a stable fingerprint that
// identifies the machine without revealing its machine identifier.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace auth {

// Where the identity comes from; the defaults are the real system files.
struct DeviceSources {
  // The user-chosen "pretty" host name lives here as PRETTY_HOSTNAME=...
  std::filesystem::path machine_info = "/etc/machine-info";
  // Read in order; the first non-blank one is the machine identifier.
  std::vector<std::filesystem::path> machine_id_files = {"/etc/machine-id", "/var/lib/dbus/machine-id"};
  // The kernel host name; nothing means ask the system (gethostname).
  std::optional<std::string> host_name;
};

// The pretty host name, else the host name, else "Tessorin-Desktop". Never empty.
std::string current_device_name(const DeviceSources& sources = {});

// 64 lowercase hex digits: SHA-256 of "ts-device-v1:" followed by the machine
// identifier, or, when no machine identifier can be read, by the identifier
// stored in `device.id` of the per-user folder (created owner-only with a
// fresh random UUID when missing or blank). Never fails.
std::string current_device_fingerprint_hash(const DeviceSources& sources = {});

// The fingerprint of a given identifier.
std::string fingerprint_of(const std::string& identifier);

struct TelemetryContext {
  std::string base_url;
  std::optional<std::string> access_token;  // absent when blank
  std::string device_fingerprint_hash;
};

// Base address, session token and fingerprint for the diagnostics upload.
// `force_domestic` is the data-residency lock. The account state is not saved.
TelemetryContext get_telemetry_context(bool force_domestic);

}  // namespace auth
