// Fixed settings of the page.

/** The maker's public web site, opened by portal links in a plain browser (a build setting of the maker; the default reaches no real host). */
export const PUBLIC_SITE_ORIGIN = 'https://www.tuvik.example';

/** Its name as written in texts. */
export const PUBLIC_SITE_NAME = 'tuvik.example';

/** The staging back end, whose portal home is opened in a plain browser. */
export const STAGING_BACKEND_ORIGIN = 'https://recette.tuvik.example';

/** The version shown while the build facts are unknown. */
export const FALLBACK_APP_VERSION = '0.3.0';
