// Draft: what would run for a chosen node, with the core's configuration document inside.
#pragma once

#include <string>
#include <vector>

#include "base/json.h"
#include "profile/node.h"

namespace zantrivola::singbox {

// The configuration draft. Public fields cross to the page; the document stays private and is
// read only through ConfigJSON(). A default-constructed Draft is the empty draft of a failure.
class Draft {
 public:
  bool Generated = false;
  std::string Message;
  profile::Node Node;  // public copy: the share link emptied
  std::string Protocol;
  std::string OutboundType;
  std::vector<std::string> InboundTypes;
  bool TUNEnabled = false;
  std::string Mode;
  std::string ProxyMode;

  // A fresh copy of the configuration document bytes; empty when the draft has none.
  std::string ConfigJSON() const { return configJSON_; }

  // The public record, members in field order.
  base::OrderedJSON ToJSON() const {
    return base::OrderedJSON{{"generated", Generated},       {"message", Message},
                             {"node", Node.ToJSON()},        {"protocol", Protocol},
                             {"outboundType", OutboundType}, {"inboundTypes", InboundTypes},
                             {"tunEnabled", TUNEnabled},     {"mode", Mode},
                             {"proxyMode", ProxyMode}};
  }

  // Set by the generator only.
  void setConfigJSON(std::string document) { configJSON_ = std::move(document); }

 private:
  std::string configJSON_;
};

}  // namespace zantrivola::singbox
