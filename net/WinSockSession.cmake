# The once-per-process socket library session. It reports through the window
# library's error box, so it is a library of its own: the TCP socket does not
# need the window library.
add_library(zorvan_winsock_session STATIC ${CMAKE_CURRENT_LIST_DIR}/WinSockSession.cpp)
target_link_libraries(zorvan_winsock_session PUBLIC zorvan_window zorvan_platform)
