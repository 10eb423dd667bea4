# Which core folders each folder may use. Bottom first:
#   rules -> model, platform -> net, persist, viewer, dicom -> transfer -> main
# A folder may use the folders on the steps below it; folders on one step do not use each other.
# core/CMakeLists.txt links by this table and CheckLayers.cmake holds every include to it.
set(PRALO_CORE_FOLDERS rules model platform net persist viewer dicom transfer main)
set(PRALO_CORE_USES_rules "")
set(PRALO_CORE_USES_model rules)
set(PRALO_CORE_USES_platform rules)
set(PRALO_CORE_USES_net rules model platform)
set(PRALO_CORE_USES_persist rules model platform)
set(PRALO_CORE_USES_viewer rules model platform)
set(PRALO_CORE_USES_dicom rules platform)
set(PRALO_CORE_USES_transfer rules model platform net persist viewer dicom)
set(PRALO_CORE_USES_main rules model platform net persist viewer dicom transfer)
set(PRALO_CORE_LAYERS "rules -> model, platform -> net, persist, viewer, dicom -> transfer -> main")
