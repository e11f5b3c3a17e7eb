// Environment variables that this process sets for itself and for the helper processes of its
// web engine only. Programs started for the user (the proxy core, browsers) do not inherit them.
#pragma once

#include <string>
#include <vector>

namespace zantrivola::base {

// Sets `name` to `value` unless the user has set it already; only then is it a host variable.
// Changes the environment: call only while this is the only thread.
void SetHostVariable(const char* name, const char* value);

// The names that SetHostVariable set.
std::vector<std::string> HostVariables();

// This process's environment less the host variables, for starting a program for the user.
// The pointers refer to the environment itself: use the list before the environment changes.
std::vector<char*> ChildEnvironment();

}  // namespace zantrivola::base
