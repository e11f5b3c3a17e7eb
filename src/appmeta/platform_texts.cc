/*
 * Copies the build platform's page texts into an ordered JSON object, renaming page-only fields
 * such as pageNeedAdmin to the keys the page reads.
 */
#include "appmeta/platform_texts.h"

namespace zantrivola::appmeta {

base::OrderedJSON PageTextsJSON() {
  const PlatformTexts& t = Texts();
  base::OrderedJSON j = base::OrderedJSON::object();
  j["clientLabel"] = t.clientLabel;
  j["channel"] = t.channel;
  j["channelNotice"] = t.channelNotice;
  j["needAdmin"] = t.pageNeedAdmin;
  j["adminNotice"] = t.pageAdminNotice;
  j["coreMissing"] = t.pageCoreMissing;
  return j;
}

}  // namespace zantrivola::appmeta
