#pragma once
// Connections end in many ordinary ways: the peer closes or resets, goes quiet past its time
// limit, or the relay cancels the connection's work itself. Those ends are not worth a log line
// above debug, nor an error answer; every other error is.

#include <boost/system/error_code.hpp>

namespace orvi::relay {

bool expected_end(const boost::system::error_code& ec);

}  // namespace orvi::relay
