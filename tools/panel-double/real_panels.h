// Xboard and V2Board as they answer: the scenario's "panel" member picks one, and the double
// then speaks that panel's envelopes, errors, PHP JSON and subscription links.
#pragma once

#include <functional>
#include <string>

#include <nlohmann/json.hpp>

#include "base/result.h"

namespace httplib {
struct Request;
struct Response;
}  // namespace httplib

namespace zantrivola::paneldouble {

// Checks the members that only a real-panel scenario has ("panel", "php", the users' "banned",
// "passwordErrors", "sessionExpired"); the error names the member at fault.
base::Status ValidateRealPanel(const nlohmann::ordered_json& scenario);

// The members a real-panel scenario adds to the top level and to each user.
bool IsRealPanelTopKey(const std::string& key);
bool IsRealPanelUserKey(const std::string& key);

// How many failed sign-ins the panel has counted for an e-mail address; `add` counts one more.
using PasswordErrorCounter = std::function<int(const std::string& email, bool add)>;

// Answers one request as the scenario's panel does. `base_url` is the double's own address.
void ServeRealPanel(const nlohmann::ordered_json& scenario, const std::string& base_url,
                    const PasswordErrorCounter& errors, const httplib::Request& req,
                    httplib::Response& res);

// PHP's json_encode: "/" escaped unless `unescaped_slashes`, every non-ASCII character as
// \uXXXX, floats in their shortest form without a ".0" on whole numbers, and with `pretty`
// four-space indentation.
std::string PhpJSON(const nlohmann::ordered_json& value, bool pretty = false,
                    bool unescaped_slashes = false);

}  // namespace zantrivola::paneldouble
