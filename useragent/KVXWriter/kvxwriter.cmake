# Open-file and handle tables of the file API: list(APPEND JEXUA_SOURCES ...)
