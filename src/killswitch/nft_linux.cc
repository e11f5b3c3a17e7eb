#include "killswitch/nft_linux.h"

#include <nftables/libnftables.h>

#include <memory>
#include <string>

namespace zantrivola::killswitch {
namespace {

struct CtxFree {
  void operator()(nft_ctx* ctx) const { nft_ctx_free(ctx); }
};
using Ctx = std::unique_ptr<nft_ctx, CtxFree>;

// A context whose output and errors are kept for us, with no include path: the scripts we run
// are ours alone and name no file.
base::Result<Ctx> NewCtx() {
  Ctx ctx(nft_ctx_new(NFT_CTX_DEFAULT));
  if (!ctx) return base::Error("nftables: cannot create a context");
  nft_ctx_clear_include_paths(ctx.get());
  if (nft_ctx_buffer_output(ctx.get()) != 0 || nft_ctx_buffer_error(ctx.get()) != 0) {
    return base::Error("nftables: cannot buffer output");
  }
  return ctx;
}

// Runs one script as one transaction; the output on success.
base::Result<std::string> Run(const std::string& script) {
  auto ctx = NewCtx();
  if (!ctx.ok()) return ctx.error();
  if (nft_run_cmd_from_buffer(ctx->get(), script.c_str()) != 0) {
    const char* err = nft_ctx_get_error_buffer(ctx->get());
    std::string text = err != nullptr ? err : "";
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    return base::Error("nftables: " + (text.empty() ? std::string("command failed") : text));
  }
  const char* out = nft_ctx_get_output_buffer(ctx->get());
  return std::string(out != nullptr ? out : "");
}

}  // namespace

base::Status ArmNftables(const ArmRequest& request) {
  auto done = Run(ArmScript(request));
  if (!done.ok()) return done.error();
  return base::Ok();
}

base::Status DisarmNftables() {
  auto done = Run(DisarmScript());
  if (!done.ok()) return done.error();
  return base::Ok();
}

base::Result<bool> NftablesArmed() {
  auto listed = Run("list tables inet");
  if (!listed.ok()) return listed.error();
  return ListsOurTable(*listed);
}

}  // namespace zantrivola::killswitch
