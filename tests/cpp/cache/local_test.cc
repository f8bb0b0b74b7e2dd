// The local-file store through the page-store conformance suite.

#include "cache/store/local.h"

#include "page_store_conformance.h"

namespace korvane::cache::testing {
namespace {

struct LocalStoreFactory {
  static std::shared_ptr<PageStore> make(const fs::path& root) {
    return std::make_shared<LocalPageStore>(root);
  }
};

INSTANTIATE_TYPED_TEST_SUITE_P(Local, PageStoreConformance, LocalStoreFactory);

}  // namespace
}  // namespace korvane::cache::testing
