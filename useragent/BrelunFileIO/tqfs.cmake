# Sources of this folder: list(APPEND JEXUA_SOURCES ${CMAKE_CURRENT_LIST_DIR}/<file>.cpp)
