// The file that holds HKEY_CURRENT_USER, and the lock that every process of
// the user takes around reading it and replacing it.
#pragma once

#include <functional>
#include <string>

#include "platform/Types.h"
#include "platform/registry/RegistryHive.h"

namespace win32::registry {

// $XDG_CONFIG_HOME/zorvan (when that is an absolute path), else
// $HOME/.config/zorvan; empty when neither can be found.
std::string SettingsDirectory();
// SettingsDirectory() + "/registry.reg".
std::string RegistryFilePath();

// Reads the hive under the user-wide lock and calls work with it; when work
// sets *changed, the hive is written back (atomically) before the lock is
// released. A damaged file is copied aside and rewritten from what could be
// read first. Returns work's result, or the error that kept the file from
// being read or written (a write error replaces a successful result).
LONG WithHive(const std::function<LONG(RegistryHive& hive, bool* changed)>& work);

}  // namespace win32::registry
