namespace pelmora {}
