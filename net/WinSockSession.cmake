# The once-per-process socket library session (it reports through the window
# library's error box). Included by the network layer's build, or by the
# window library's while the network layer has no build of its own.
add_library(zorvan_winsock_session STATIC ${CMAKE_CURRENT_LIST_DIR}/WinSockSession.cpp)
target_link_libraries(zorvan_winsock_session PUBLIC zorvan_window zorvan_platform)
