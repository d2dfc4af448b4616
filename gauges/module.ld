/* Added to the linker's own script: read-only constants (format strings,
   floating-point literals) join the data section instead of taking a section
   and a 512-byte file block of their own. The export, import, resource and
   relocation sections keep their names: the PE directories are found by them. */
SECTIONS
{
  .data BLOCK(__section_alignment__) :
  {
    *(.data) *(.data2) *(SORT(.data$*)) *(.rdata) *(SORT(.rdata$*))
  }
}
INSERT AFTER .text;
