// The Assistance page reaches the technician console from here.
export { TechnicianConsole } from '../technician/TechnicianConsole';
