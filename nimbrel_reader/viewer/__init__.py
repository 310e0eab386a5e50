"""`nimbrel-reader view LOG`: a page in the browser over one log, served from 127.0.0.1."""
