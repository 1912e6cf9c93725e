// Anchors the precompiled test headers: a target needs a source to build them with.
