#pragma once
// Letting go of a WebRTC session's pipeline safely.

#include <gst/gst.h>

namespace orvi {

// webrtcbin's ICE agent (libnice) runs a thread of its own and calls into webrtcbin's ICE
// stream and transports through signal handlers on the agent. In GStreamer 1.22 a handler
// running there while another thread lets go of the pipeline can end up holding the last
// reference to a transport; dropping it frees the transport and the list the handler is
// walking, and the agent's thread crashes (seen when a session closed soon after it
// connected). Blocking every handler from the agent's own thread first means that none is
// running then, and none runs afterwards.
// Call it before the pipeline goes to NULL; it waits (at most 2 s) for the agent's thread.
void quiet_ice_agent(GstElement* webrtc);

// Turns off libnice's UPnP: by default each session's ICE agent starts a thread that looks for
// the local router and asks it to forward a port to this computer. The browser reaches the agent
// through its host, STUN and TURN candidates; a remote-desktop agent has no business opening
// ports on the user's router, and libnice leaves that thread behind unjoined.
// Call it on a new webrtcbin, before any candidate is gathered.
void disable_ice_upnp(GstElement* webrtc);

}  // namespace orvi
