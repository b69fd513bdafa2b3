# The tree construction's fuzzer: not a test; scripts/fuzz --entries builds
# and runs it on demand. It damages the shared test volume of the mount tests
# (tests/fixtures), so it links what those tests link. Included by node_tree/CMakeLists.txt.
if(COMMAND jexudffs_use_volume_fixtures)
  add_executable(libjexudffs_entry_fuzz EXCLUDE_FROM_ALL ${CMAKE_CURRENT_LIST_DIR}/entry_fuzz.cpp)
  jexudffs_use_volume_fixtures(libjexudffs_entry_fuzz)
  target_include_directories(libjexudffs_entry_fuzz PRIVATE ${JEXUDFFS_PRIVATE_DIRS})
  target_link_libraries(libjexudffs_entry_fuzz PRIVATE jex_testing)
endif()
