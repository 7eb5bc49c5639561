#include "internal/server/internal.h"

namespace pelora::server {

// The automation API is not wired yet: its paths show the viewer page.
asio::awaitable<void> Server::Impl::handleAPI(Exchange& ex) {
  handleStatic(ex);
  co_return;
}

}  // namespace pelora::server
