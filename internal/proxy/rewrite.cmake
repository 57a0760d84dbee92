# Response rewriting and injection: the library zelk_proxy_rewrite, which
# needs zelk_scripts, ZLIB::ZLIB and Boost::url; the tests need nothing more.
set(ZELK_PROXY_REWRITE_SOURCES rewrite.cpp)
set(ZELK_PROXY_REWRITE_TESTS rewrite_test.cpp)
