/*
 * Serialises the status set for the page and numbers its distinct record texts; RecordsText gives
 * the text a revision stands for, and Of turns it into a revision.
 */
#include "app/status_set.h"

#include <utility>

namespace zantrivola::app {

base::OrderedJSON StatusSet::ToJSON() const {
  base::OrderedJSON j;
  j["unchanged"] = Unchanged;
  j["revision"] = Revision;
  if (Unchanged) return j;
  j["localProxy"] = LocalProxy.ToJSON();
  j["tunProxy"] = TunProxy.ToJSON();
  j["tunEnvironment"] = TunEnvironment.ToJSON();
  j["connection"] = Connection.ToJSON();
  return j;
}

std::string StatusSet::RecordsText() const {
  base::OrderedJSON j = base::OrderedJSON::array();
  j.push_back(LocalProxy.ToJSON());
  j.push_back(TunProxy.ToJSON());
  j.push_back(TunEnvironment.ToJSON());
  j.push_back(Connection.ToJSON());
  return base::DumpCompact(j);
}

std::string StatusRevisions::Of(std::string text) {
  std::lock_guard lock(mu_);
  // The zero check makes the first text revision 1 whatever it holds; then Of("a") "1", Of("a")
  // "1", Of("b") "2", Of("a") "3".
  if (revision_ == 0 || text != last_) {
    ++revision_;
    last_ = std::move(text);
  }
  return std::to_string(revision_);
}

}  // namespace zantrivola::app
