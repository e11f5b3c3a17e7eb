// Node: one proxy node parsed from a share link.
#pragma once

#include <string>

#include "base/json.h"

namespace zantrivola::profile {

// One proxy node. The share link (`raw`) never leaves the configuration builder: it is not
// part of the JSON form, and PublicCopy() empties it.
struct Node {
  std::string ID;        // first 8 bytes of SHA-256 of the trimmed link, lower-case hex
  std::string Name;      // display name
  std::string Protocol;  // the link's scheme, trimmed and lower-cased
  std::string Server;    // host without port; IPv6 without brackets
  int Port = 0;          // 0..65535; 0 when missing or invalid
  std::string Section;   // Chinese section label by protocol
  bool RawExists = false;
  std::string Remark;
  bool Enabled = false;
  std::string raw;  // the trimmed share link; never serialised

  // The node with its share link emptied (RawExists stays as it is).
  Node PublicCopy() const {
    Node copy = *this;
    copy.raw.clear();
    return copy;
  }

  // The share link itself; only the configuration builder reads it.
  const std::string& RawLink() const { return raw; }

  // The record the page receives, members in field order, without the link.
  base::OrderedJSON ToJSON() const {
    return base::OrderedJSON{
        {"id", ID},          {"name", Name},       {"protocol", Protocol},   {"server", Server},
        {"port", Port},      {"section", Section}, {"rawExists", RawExists}, {"remark", Remark},
        {"enabled", Enabled}};
  }
};

}  // namespace zantrivola::profile
