#pragma once

class FrameReader;
class NetworkDetail;

// Tells the frame reader the sizes the networks that bind the small image in
// place need of it (the class and part detectors, the whiteboard detectors
// and the composition networks, each in both orientations), from their first
// input in the catalogue, so that the reader refuses a frame they could not
// take. Networks the catalogue lacks need nothing. Called once at start-up.
void require_frame_bindings(FrameReader& reader, const NetworkDetail& detail);
