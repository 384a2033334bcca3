#pragma once
// The protocol records of the core in one include: ratchet messages, handshake and
// service records, frames and control messages, padding, the packet header parser.
// The flow credit window (core/protocol/flow_window.hpp) needs the async runtime and is
// included on its own.
#include "core/protocol/message.hpp"
#include "core/protocol/multiplex.hpp"
#include "core/protocol/packet.hpp"
#include "core/protocol/padding.hpp"
