# The traffic log and the page tracker of the proxy library, with their
# unit tests; internal/proxy/CMakeLists.txt includes this list.
set(ZELK_PROXY_LOGTRACK_SOURCES traffic_log.cpp page_tracker.cpp)
set(ZELK_PROXY_LOGTRACK_TESTS traffic_log_test.cpp page_tracker_test.cpp)
