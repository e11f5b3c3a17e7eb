#include "appmeta/meta.h"

namespace zantrivola::appmeta {

Info Current() {
  return Info{"zantrivola VPN", kAppName, "Windows Beta", "0.1.0-beta", "zantrivola-windows-beta-v0.1.0"};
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
