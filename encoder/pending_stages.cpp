// Minimal stand-ins for routines of stages not built yet. The stage that
// builds the real routine deletes its stand-in here. (None at present.)
