/* The shared library's own translation unit; its content comes from quorb_ffi. */
