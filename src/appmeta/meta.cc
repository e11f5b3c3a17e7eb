/*
 * Builds the product record from fixed strings and the build platform's texts. It also serialises
 * the record into an ordered JSON object, one member per field.
 */
#include "appmeta/meta.h"

#include "appmeta/platform_texts.h"

namespace zantrivola::appmeta {

Info Current() {
  return Info{"zantrivola VPN", kAppName, std::string(Texts().channel), "0.1.0-beta",
              std::string(Texts().packageName)};
}

base::OrderedJSON ToJSON(const Info& info) {
  base::OrderedJSON j = base::OrderedJSON::object();
  j["name"] = info.Name;
  j["shortName"] = info.ShortName;
  j["channel"] = info.Channel;
  j["version"] = info.Version;
  j["packageName"] = info.PackageName;
  return j;
}

}  // namespace zantrivola::appmeta
