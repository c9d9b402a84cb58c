// The relay served over a RelayStore (the cluster store's server).
#pragma once

#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include <hyldrex/relay.hpp>

#include "relay/relay_server.hpp"
#include "relay/store.hpp"

namespace hyldrex::demo {

/// Opens the store, binds `bind`, prints the banner naming the store, then
/// serves requests for ever.
net::awaitable<void> serve_store_relay(const std::string& bind, RelayPolicy policy, std::unique_ptr<RelayStore> store,
                                       RelayLimits limits = {});

}  // namespace hyldrex::demo
