// Thread object (filled in below).
